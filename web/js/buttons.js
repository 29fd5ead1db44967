// Buttons with a plugin action ("&name(vHat[0], ...)"): pressing one sends the action as the page
// showed it and the values of the page's inputs, in page order; the server fills the action's
// vHat[N] with them and runs it only when it showed this page that very action. Nothing comes
// back: the button says whether the press was sent.

// The page controller's `buttonAction` for render.js: true when the message went out.
export function buttonActionSender(send) {
  return ({ action, collected_values: values }) =>
    send({ event: 'button_action', action, collected_values: Array.isArray(values) ? values : [] });
}
