// The login form as a user fills it in.

// On a page the server has just sent to its login form: signs in as `user` with `password` and
// waits until the browser has left the login page.
export async function signInOnLoginPage(page, user, password) {
  await page.waitForURL(/\/login/);
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL((url) => !url.pathname.startsWith('/login'));
}
