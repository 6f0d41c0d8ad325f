import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { MainFrame } from "./app/MainFrame";
import "./index.css";

const root = document.getElementById("root");
if (!root) throw new Error('The main page has no "root" element');

createRoot(root).render(
  <StrictMode>
    <MainFrame />
  </StrictMode>,
);
