// Placeholder page while the front end has no production build: shows the window and says so.
const ipc = window.__QUELMAR_IPC__;
const status = document.getElementById("status");
if (!ipc) {
  status.textContent = "The IPC bridge is not available.";
} else {
  ipc
    .invoke("plugin:window|show", { label: "main" })
    .then(() => ipc.invoke("plugin:app|version"))
    .then((version) => {
      status.textContent = `Version ${version}. The front end is not built into this binary yet.`;
    })
    .catch((e) => {
      status.textContent = `Start-up failed: ${typeof e === "string" ? e : JSON.stringify(e)}`;
    });
}
