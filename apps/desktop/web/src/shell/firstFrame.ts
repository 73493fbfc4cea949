// Runs work after the document's next frame has been produced: a frame callback runs just before
// the frame, a task queued from it just after. A hidden window produces no frames, and a frame
// that does not come soon is not waited for.
const FRAME_WAIT_LIMIT_MS = 100;

export function afterFirstFrame(work: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    work();
  };
  if (document.visibilityState === 'hidden' || typeof requestAnimationFrame !== 'function') {
    once();
    return;
  }
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, FRAME_WAIT_LIMIT_MS);
}
