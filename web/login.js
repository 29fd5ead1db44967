// Shows why the last sign-in did not work (the server redirects here with ?error=...).
const params = new URLSearchParams(window.location.search);
const box = document.getElementById("login-error");
const error = params.get("error");
if (error === "invalid") {
  box.textContent = "Wrong user name or password.";
} else if (error === "throttled") {
  const seconds = Number.parseInt(params.get("retry") ?? "", 10);
  box.textContent = Number.isFinite(seconds)
    ? `Too many failed sign-ins. Try again in ${seconds} s.`
    : "Too many failed sign-ins. Try again later.";
}
if (box.textContent) box.hidden = false;
