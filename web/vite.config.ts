import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The server embeds exactly index.html, one script, one stylesheet and favicon.png, and replaces
// "/__BASE__/" in the index page and __API__, __BASE__, __IS_LOCAL_SERVER__ in the assets when it
// serves them, so one build works under any base path and host name.
export default defineConfig(({ command }) => ({
  base: command === "build" ? "/__BASE__/" : "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 100000,
    modulePreload: false,
    sourcemap: false,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  // `npm run dev`: the console on port 5173, its API calls passed to a server on port 8080 (base
  // path "/"). The browser's Host header is passed on unchanged (a plain target text would change
  // it to localhost:8080), so the server sees the calls as coming from its own origin and needs no
  // `server.CORSOrigins`.
  server: {
    port: 5173,
    strictPort: true,
    proxy: { "/api": { target: "http://localhost:8080", changeOrigin: false } },
  },
}));
