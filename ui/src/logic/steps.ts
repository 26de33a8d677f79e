// Which setup row is open: the user's last choice, or else the first row not done.

export function open_row(done: boolean[], chosen: number | null): number | null {
  if (chosen !== null) return chosen < 0 ? null : chosen;
  const first = done.indexOf(false);
  return first === -1 ? null : first;
}

/** The user's choice after clicking the head of `row`. */
export function click_row(done: boolean[], chosen: number | null, row: number): number | null {
  const open = open_row(done, chosen);
  if (open !== row) return row;
  // The first row not done stays open; any other open row closes.
  return done.indexOf(false) === row ? row : -1;
}
