// What a saved-account row offers, derived from the listing's flags.

// The row can be unlocked offline with the app PIN or passphrase (now or after a renewal).
export function offline_unlock_offered(row) {
  return !row.signedOut && (row.unlock || row.canRenew) && row.synced > 0;
}

// The row can only be continued through a browser sign-in.
export function browser_route(row) {
  return row.signedOut || (!row.unlock && !row.canRenew && (row.onlineLocked || row.browserRequired));
}

// The first character of each of the school name's first two words.
export function monogram(school) {
  return (school ?? '')
    .split(/\s+/)
    .filter((word) => word !== '')
    .slice(0, 2)
    .map((word) => Array.from(word)[0])
    .join('');
}
