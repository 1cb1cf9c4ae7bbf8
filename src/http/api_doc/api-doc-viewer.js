// Shows the API document served next to this page. The URL is relative, so the viewer works under
// any base path.
window.addEventListener("load", function () {
  window.ui = SwaggerUIBundle({
    url: new URL("doc.json", window.location.href).toString(),
    dom_id: "#api-doc",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis],
    layout: "BaseLayout",
  });
});
