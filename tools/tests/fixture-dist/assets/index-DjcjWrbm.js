// fixture script module
const root = document.getElementById("root");
root.textContent = "fixture page " + [1, 2, 3].map((n) => n * 2).join(",");
