// Validates the server's API documents (Swagger 2.0 JSON files) with an independent validator.
// Usage: node check-api-doc.mjs FILE...
// Exits 0 when every document is valid; otherwise prints the validator's message for each invalid
// one and exits 1.
import { readFile } from "node:fs/promises";
import SwaggerParser from "@apidevtools/swagger-parser";

// The reason `file` is not a valid Swagger 2.0 document, or null when it is.
async function problemOf(file) {
  let text;
  try {
    text = await readFile(file, "utf8");
  } catch (error) {
    return `cannot be read: ${error.message}`;
  }
  let document;
  try {
    document = JSON.parse(text);
  } catch (error) {
    return `not a JSON document: ${error.message}`;
  }
  if (document?.swagger !== "2.0") {
    return `not a Swagger 2.0 document (swagger is ${JSON.stringify(document?.swagger)})`;
  }
  try {
    // Checks the schema of Swagger 2.0, then the rules the schema cannot express (path parameters
    // declared, references resolved, one body parameter per operation, ...).
    await SwaggerParser.validate(document);
  } catch (error) {
    return `invalid: ${error.message}`;
  }
  return null;
}

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error("usage: node check-api-doc.mjs FILE...");
  process.exit(2);
}
let failed = false;
for (const file of files) {
  const problem = await problemOf(file);
  if (problem) {
    failed = true;
    console.error(`${file}: ${problem}`);
  } else {
    console.log(`${file}: valid`);
  }
}
process.exit(failed ? 1 : 0);
