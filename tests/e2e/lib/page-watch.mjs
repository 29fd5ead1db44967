// Watching a browser page from a test: the WebSocket messages it sends and receives, and where
// texts stand in the shown page.

// Collects the page's WebSocket messages as parsed JSON (a frame that is not JSON as
// { unreadable: text }), in the arrays it returns; they fill as the page runs.
export function watchSocketMessages(page) {
  const sent = [];
  const received = [];
  const parse = (payload) => {
    try {
      return JSON.parse(payload);
    } catch {
      return { unreadable: String(payload) };
    }
  };
  page.on('websocket', (socket) => {
    socket.on('framesent', ({ payload }) => sent.push(parse(payload)));
    socket.on('framereceived', ({ payload }) => received.push(parse(payload)));
  });
  return { sent, received };
}

// True when `first` comes before `second` in the shown page (#pv-page).
export async function shownBefore(page, first, second) {
  return page.evaluate(
    ([a, b]) => {
      // The innermost element that holds the text.
      const find = (text) =>
        [...document.querySelectorAll('#pv-page *')].find((el) => el.textContent.includes(text) && ![...el.children].some((child) => child.textContent.includes(text)));
      const x = find(a);
      const y = find(b);
      return Boolean(x && y && x.compareDocumentPosition(y) & Node.DOCUMENT_POSITION_FOLLOWING);
    },
    [first, second],
  );
}
