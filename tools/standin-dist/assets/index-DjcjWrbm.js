// Stand-in for the web interface, embedded until the real one is built.
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Kestro Database Backup";
const note = document.createElement("p");
note.textContent = "This build carries the stand-in pages: build the web interface (scripts/build-web.sh) to embed the real one.";
root.append(heading, note);
