// The welcome screen's root. The full screens (accounts, unlock, sign-in) replace this
// first page; it already names the product so that the window shows a real page.
export function WelcomeScreen() {
  return (
    <main className="welcome">
      <h1>Quillmar School</h1>
      <p>Your school, on this computer.</p>
    </main>
  );
}
