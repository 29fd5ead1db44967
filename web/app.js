// Placeholder front end: opens the bridge's WebSocket and shows who the server says we are.
const status = document.getElementById("status");
const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
const socket = new WebSocket(`${scheme}//${window.location.host}/ws`);

socket.addEventListener("message", (message) => {
  let event;
  try {
    event = JSON.parse(message.data);
  } catch {
    return;
  }
  if (event.event === "connection_info") {
    const auth = event.data?.auth ?? {};
    const who = auth.user ?? "a guest";
    status.textContent = `Connected to ${event.data?.app_name ?? "the app"} as ${who}.`;
  }
});

socket.addEventListener("close", (closed) => {
  if (closed.code === 1008 && closed.reason === "Authentication required") {
    window.location.assign("/login.html");
    return;
  }
  status.textContent = `Disconnected (${closed.reason || closed.code}).`;
});
