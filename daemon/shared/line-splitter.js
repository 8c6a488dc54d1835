'use strict';
// Splits a byte stream into lines at each line feed. Splitting happens on bytes and decoding after,
// so a multi-byte character cut between two reads comes out whole. Shared by every line-based
// stream of the node agent: its own channels (stdio, TCP) and the agent processes' output.
//
//   const s = new LineSplitter((text) => ..., { maxLine, onOverflow });
//   s.push(chunk);   // Buffer or string, any size, any cut
//   s.end();         // hands over a last line that had no line feed

const LF = 0x0a;

class LineSplitter {
  #onLine;
  #maxLine;
  #onOverflow;
  #parts = [];
  #size = 0;
  #discarding = false;

  /** onLine(text) gets each line without its line feed. A line longer than maxLine bytes is dropped
   *  whole (up to its line feed) and reported once through onOverflow instead. */
  constructor(onLine, { maxLine = Infinity, onOverflow = () => {} } = {}) {
    this.#onLine = onLine;
    this.#maxLine = maxLine;
    this.#onOverflow = onOverflow;
  }

  push(chunk) {
    const buf = typeof chunk === 'string' ? Buffer.from(chunk, 'utf8') : chunk;
    let start = 0;
    for (let nl = buf.indexOf(LF, start); nl !== -1; nl = buf.indexOf(LF, start)) {
      const piece = buf.subarray(start, nl);
      start = nl + 1;
      if (this.#discarding) {
        this.#discarding = false;
        continue;
      }
      if (this.#size + piece.length > this.#maxLine) {
        this.#reset();
        this.#onOverflow();
        continue;
      }
      const line = this.#parts.length === 0 ? piece : Buffer.concat([...this.#parts, piece]);
      this.#reset();
      this.#onLine(line.toString('utf8'));
    }
    if (start >= buf.length || this.#discarding) return;
    const rest = buf.subarray(start);
    if (this.#size + rest.length > this.#maxLine) {
      this.#reset();
      this.#discarding = true;
      this.#onOverflow();
      return;
    }
    // Copy: the caller may reuse its buffer after push returns.
    this.#parts.push(Buffer.from(rest));
    this.#size += rest.length;
  }

  end() {
    if (this.#size > 0 && !this.#discarding) {
      const line = Buffer.concat(this.#parts);
      this.#reset();
      this.#onLine(line.toString('utf8'));
    }
    this.#reset();
    this.#discarding = false;
  }

  #reset() {
    this.#parts = [];
    this.#size = 0;
  }
}

module.exports = { LineSplitter };
