/*
 * Builds the browser page for trying the image and text endpoints, and keeps it as one shared
 * string. Three fragments, an instruction, a panel of markup and a script, are handed to the
 * common page renderer. In the browser the script posts a chosen or dropped image to /visual as a
 * data URL and the typed text to /text-visual. It keeps the first vector of each answer in its
 * vectors object, and whenever one of them is set or cleared, compare() rewrites the cosine line,
 * which stays blank until both are there.
 */
#include "src/visual/page.h"

#include "src/pipelines/demo_page.h"

namespace tavrin::visual {

namespace {
// The body shown here is the one the script itself posts: an object whose base64 field holds the
// whole data URL, prefix included, and not just the Base64 digits.
constexpr const char* kInstruction =
    R"(                      <h3>POST an image in base64 to /visual as {"base64": "data:image/png;base64,..."} </h3>)";

// The script finds these elements by id (drop, image, picture, image-vector, text, text-vector,
// cosine), so renaming one here breaks the lookup there. The file input sits inside the label,
// which makes a click anywhere on the drop area open the file chooser. The two out elements are
// where tavrin.live shows each answer, so the image and the text report their states apart from
// each other.
constexpr const char* kPanel =
    R"(                        <label class="drop" id="drop">Choose an image, or drop one here
                          <input type="file" id="image" accept="image/*">
                        </label>
                        <div class="pair">
                          <img id="picture" alt="the image sent">
                          <div id="image-vector" class="out" data-state="idle"></div>
                        </div>
                        <label for="text">Text for /text-visual</label>
                        <input type="text" id="text" size="80">
                        <div id="text-vector" class="out" data-state="idle"></div>
                        <p id="cosine" class="summary"></p>)";

// The image goes to the server as it is (no resizing in the browser), so the
// vector is the one any other client sending the same file gets.
constexpr const char* kScript = R"js(
                (function () {
                  var input = document.getElementById("image"), drop = document.getElementById("drop");
                  var picture = document.getElementById("picture"), text = document.getElementById("text");
                  var cosine = document.getElementById("cosine");
                  var limit = 1000000, vectors = {image: null, text: null};
                  picture.addEventListener("error", function () { picture.removeAttribute("src"); });
                  function read(file) {
                    return new Promise(function (resolve, reject) {
                      var reader = new FileReader();
                      reader.onload = function () { resolve(reader.result); };
                      reader.onerror = function () { reject(new Error("The file could not be read.")); };
                      reader.readAsDataURL(file);
                    });
                  }
                  function show(out, answer, key) {
                    vectors[key] = answer.outputs[0] || null;
                    out.appendChild(tavrin.el("p", "summary", "shape [" + answer.shape.join(", ") + "] \u00b7 first values"));
                    var list = out.appendChild(tavrin.el("ol", "values"));
                    (answer.outputs[0] || []).slice(0, 8).forEach(function (v) { list.appendChild(tavrin.el("li", "", tavrin.num(v, 5))); });
                    compare();
                  }
                  function compare() {
                    var c = vectors.image && vectors.text ? tavrin.cosine(vectors.image, vectors.text) : NaN;
                    cosine.textContent = !vectors.image || !vectors.text ? "" :
                      isFinite(c) ? "cosine of image and text " + tavrin.num(c, 4) : "The image and text vectors cannot be compared.";
                  }
                  var file = null;
                  var sendImage = tavrin.live(document.getElementById("image-vector"), [], async function () {
                    if (!file) return null;
                    vectors.image = null;
                    compare();
                    var tooLarge = new Error("The image's Base64 passes the server's 1 MB request limit.");
                    picture.removeAttribute("src");
                    if (Math.ceil(file.size / 3) * 4 > limit) throw tooLarge;
                    var url = await read(file);
                    picture.src = url;
                    if (url.length + 14 > limit) throw tooLarge;
                    var answer = await tavrin.post("/visual", {base64: url});
                    return function (out) { show(out, answer, "image"); };
                  });
                  function choose(chosen) {
                    if (!chosen) return;
                    file = chosen;
                    sendImage();
                  }
                  input.addEventListener("change", function () { choose(input.files[0]); });
                  drop.addEventListener("dragover", function (e) { e.preventDefault(); drop.classList.add("over"); });
                  drop.addEventListener("dragleave", function () { drop.classList.remove("over"); });
                  drop.addEventListener("drop", function (e) {
                    e.preventDefault();
                    drop.classList.remove("over");
                    choose(e.dataTransfer.files[0]);
                  });
                  tavrin.live(document.getElementById("text-vector"), [text], async function () {
                    vectors.text = null;
                    compare();
                    if (!text.value) return null;
                    var answer = await tavrin.post("/text-visual", {text: text.value});
                    return function (out) { show(out, answer, "text"); };
                  });
                })();)js";
}  // namespace

// Takes no lock and needs no setup: the first caller renders the page, and C++ makes other threads
// that arrive meanwhile wait for it. The reference stays valid until static objects are destroyed
// at exit, so callers need not copy the string.
const std::string& demo_page() {
  // The fragments go in as instruction, panel, script. All are plain C strings, so swapping two of
  // them would still compile.
  static const std::string page = pipelines::render_demo_page("Tavrin Visual", kInstruction, kPanel, kScript);
  return page;
}

}  // namespace tavrin::visual
