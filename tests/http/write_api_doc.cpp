// Writes the API document exactly as the server's routes serve it under a base path into a file,
// for the check of the document by an independent Swagger 2.0 validator (tests/web).
// Usage: write_api_doc BASE_PATH FILE
#include <cstdio>
#include <fstream>
#include <iostream>

#include "base/config.h"
#include "http/router.h"
#include "http/routes.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 3) {
    std::cerr << "usage: write_api_doc BASE_PATH FILE\n";
    return 2;
  }
  http::ServerSettings settings;
  settings.base_path = NormalizeConfigBasePath(argv[1]);
  settings.prefix = RoutePrefix(argv[1]);
  http::Router router(settings);
  // The document's route needs no services; no other route is called.
  if (auto registered = http::RegisterRoutes(router, nullptr); !registered) {
    std::cerr << "write_api_doc: " << registered.error().Text() << "\n";
    return 1;
  }
  http::Request request;
  request.method = "GET";
  request.path = settings.prefix + "/swagger/doc.json";
  http::Response response;
  router.Handle(request, response);
  if (response.status != 200) {
    std::cerr << "write_api_doc: GET " << request.path << " answered " << response.status << ": "
              << response.body << "\n";
    return 1;
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << response.body;
  file.close();
  if (!file) {
    std::cerr << "write_api_doc: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
