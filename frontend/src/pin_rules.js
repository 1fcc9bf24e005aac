// The app PIN rules the unlock form applies before anything leaves the page.

const ASCENDING = '0123456789'.repeat(3);
const DESCENDING = '9876543210'.repeat(3);

// Weak: one block of one to three digits repeated over the whole PIN, or any run of
// consecutive digits counting up or down (wrapping between 9 and 0).
export function is_weak_pin(pin) {
  return /^(\d{1,3})\1+$/.test(pin) || ASCENDING.includes(pin) || DESCENDING.includes(pin);
}
