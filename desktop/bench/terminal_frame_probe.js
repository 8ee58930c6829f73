// Put into a page with a terminal widget by terminal_render_bench.sh: times what each drawn
// frame costs the page's main thread. Every animation-frame callback (the widget draws in one)
// is wrapped: the callback itself, a forced style and layout right after it, and the rest of
// the frame (paint and the bitmap's hand-over, or the layers' commit) up to a message posted at
// the callback's end, which runs once the frame is done. A frame counts as drawn when the
// widget's rows changed in it (with the GPU renderer, whose rows never change, every frame
// counts). window.__frames.on starts and stops the record; summary() gives per drawn frame the
// mean milliseconds of each part.
(() => {
  if (window.__frames) return true;
  const probe = (window.__frames = { on: false, frames: [] });
  const request = window.requestAnimationFrame.bind(window);
  const after = new MessageChannel();
  const open = [];
  const rowChanges = new MutationObserver(() => {});
  let rows = null;
  after.port1.onmessage = () => {
    const frame = open.shift();
    if (frame) probe.frames.push({ ...frame, end: performance.now() });
  };
  window.requestAnimationFrame = (callback) =>
    request((time) => {
      if (!probe.on) return callback(time);
      if (!rows && (rows = document.querySelector(".xterm-rows")))
        rowChanges.observe(rows, {
          childList: true,
          subtree: true,
          characterData: true,
        });
      rowChanges.takeRecords();
      const start = performance.now();
      callback(time);
      const called = performance.now();
      const drawn = rowChanges.takeRecords().length > 0;
      void document.body.offsetHeight;
      open.push({ start, called, laidOut: performance.now(), drawn });
      after.port2.postMessage(0);
    });
  probe.summary = () => {
    const drawn = probe.frames.filter((f) => f.drawn);
    const frames = drawn.length > 0 ? drawn : probe.frames;
    const mean = (part) =>
      frames.reduce((sum, f) => sum + part(f), 0) / Math.max(frames.length, 1);
    return {
      frames: frames.length,
      script: mean((f) => f.called - f.start),
      layout: mean((f) => f.laidOut - f.called),
      rest: mean((f) => f.end - f.laidOut),
      total: mean((f) => f.end - f.start),
    };
  };
  return true;
})();
