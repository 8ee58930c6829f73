// Imported first by the entry, so its mark is the moment the page's script began to run
// (the shell's start-up timeline reads the page's marks).
performance.mark("script started");
