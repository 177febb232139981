// Serves N fake Varnel servers on 127.0.0.1 for the benchmarks, in a process
// of its own so that their memory is not counted. Prints one origin a line,
// then serves until standard input closes.

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// A server page of modest size: some text, a style sheet, a script.
std::string server_page(int index) {
  std::string page = "<!doctype html><html><head><meta charset=utf-8><title>Bench server " +
                     std::to_string(index) +
                     "</title><style>body{font:16px sans-serif;margin:40px;color:#223}"
                     "article{max-width:640px;margin:auto}h1{color:#335}</style></head>"
                     "<body><article><h1>Bench server " +
                     std::to_string(index) + "</h1>";
  // Twenty identical paragraphs follow the heading, so pages differ only in the index in the title
  // and the heading.
  for (int paragraph = 0; paragraph < 20; ++paragraph) {
    page +=
        "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam.</p>";
  }
  page +=
      "</article><script>document.title += ' (' + document.querySelectorAll('p').length + "
      "')';</script></body></html>";
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, a client that hangs up mid-reply would kill the whole process by SIGPIPE when a
  // server writes to the closed socket; ignored, that becomes a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // With no argument one server starts; "5" starts servers numbered 1 to 5.
  const int count = argc > 1 ? std::stoi(argv[1]) : 1;
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> threads;
  for (int index = 1; index <= count; ++index) {
    auto server = std::make_unique<httplib::Server>();
    const nlohmann::json instance = {{"title", "Bench server " + std::to_string(index)},
                                     {"short_description", "A server for *measurements*."}};
    // Registered before the ".*" catch-all, because httplib tries GET routes in registration order
    // and the first match wins.
    server->Get("/api/v1/instance",
                [body = instance.dump()](const httplib::Request&, httplib::Response& response) {
                  response.set_content(body, "application/json");
                });
    server->Get(".*",
                [page = server_page(index)](const httplib::Request&, httplib::Response& response) {
                  response.set_content(page, "text/html; charset=utf-8");
                });
    // Binding first lets the OS pick a free port and the origin be printed before any thread
    // listens.
    const int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::cerr << "fake_servers: cannot bind\n";
      return 1;
    }
    std::cout << "http://127.0.0.1:" << port << "\n";
    // The thread holds a raw pointer; the Server itself stays alive in servers, since moving the
    // unique_ptr does not move the object, until after the joins below.
    threads.emplace_back([raw = server.get()] { raw->listen_after_bind(); });
    servers.push_back(std::move(server));
  }
  // Every origin is pushed out together before the process blocks on standard input.
  std::cout.flush();
  std::string line;
  // Lines are read and dropped; only end of input, such as the parent closing the pipe, ends the
  // wait.
  while (std::getline(std::cin, line)) {
  }
  for (auto& server : servers) {
    // stop makes each listen_after_bind return, which the joins below wait for.
    server->stop();
  }
  for (auto& thread : threads) {
    thread.join();
  }
  return 0;
}
