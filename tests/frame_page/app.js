// Test page of the frame: records what it sees so that the tests can ask for it.
window.pageLog = { scriptRan: true, events: [] };
document.getElementById("state").textContent = "app.js ran";
