// A stand-in for Bun in tests, installed as "bun". It does what a deck
// folder's file "fake-runtime" (lines "key=value") asks of it:
//   bun install              install=ok (default: makes node_modules),
//                            fail, or hang (never ends)
//   bun run dev --port N …   dev=listen (default; after listen_after_ms),
//                            exit (fails at once), never (never listens),
//                            or foreign (another user takes the port, then
//                            this server gives up)
//   bun x <scaffolder> NAME  FAKE_SCAFFOLD=writes (default: NAME/package.json),
//                            nothing, or fails
//   bun serve N              listens on 127.0.0.1:N and answers forever
// Every mode writes its process group id to "<mode>.pgid" in the folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

std::map<std::string, std::string> config() {
  std::map<std::string, std::string> out;
  std::ifstream in("fake-runtime");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

void note_group(const std::string& mode) { std::ofstream(mode + ".pgid") << getpgrp() << "\n"; }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void forever() {
  while (true) pause();
}

int bound_listener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) return -1;
  return fd;
}

[[noreturn]] void serve(int fd) {
  const std::string page =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 40\r\nConnection: close\r\n\r\n"
      "<!doctype html><title>fake deck</title>\n";
  while (true) {
    int client = accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    char buffer[4096];
    ssize_t ignored = read(client, buffer, sizeof buffer);
    ignored = write(client, page.data(), page.size());
    (void)ignored;
    close(client);
  }
}

bool answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

int install(const std::map<std::string, std::string>& cfg) {
  note_group("install");
  const std::string how = cfg.count("install") ? cfg.at("install") : "ok";
  say("resolving packages");
  if (how == "fail") {
    std::fprintf(stderr, "error: no such package @vessa/rera\n");
    return 1;
  }
  if (how == "hang") forever();
  mkdir("node_modules", 0755);
  say("added 1 package");
  return 0;
}

int dev(const std::map<std::string, std::string>& cfg, int port, const char* self) {
  note_group("dev");
  const std::string how = cfg.count("dev") ? cfg.at("dev") : "listen";
  if (how == "exit") {
    std::fprintf(stderr, "error: something is wrong with this deck\n");
    return 2;
  }
  if (how == "never") {
    say("thinking");
    forever();
  }
  if (how == "foreign") {
    // Another user's program takes the port first; this server never gets
    // it and gives up a little later.
    const std::string command = std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") + self +
                                " serve " + std::to_string(port) + " &";
    if (std::system(command.c_str()) != 0) return 3;
    for (int i = 0; i < 500 && !answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    say("port " + std::to_string(port) + " is taken");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return 1;
  }
  const int delay = cfg.count("listen_after_ms") ? std::atoi(cfg.at("listen_after_ms").c_str()) : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  int fd = bound_listener(port);
  if (fd < 0) return 4;
  say("ready on port " + std::to_string(port));
  serve(fd);
}

int scaffold(const std::string& name) {
  const char* how = std::getenv("FAKE_SCAFFOLD");
  const std::string mode = how ? how : "writes";
  say("scaffolding " + name);
  if (mode == "fails") {
    std::fprintf(stderr, "error: the template could not be fetched\n");
    return 1;
  }
  if (mode == "nothing") return 0;
  mkdir(name.c_str(), 0755);
  std::ofstream(name + "/package.json") << "{\"name\":\"vessa-deck-starter\",\"scripts\":{\"dev\":\"vessa-deck dev\"}}";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "install") return install(config());
  if (mode == "run" && argc > 4 && std::string(argv[2]) == "dev" && std::string(argv[3]) == "--port")
    return dev(config(), std::atoi(argv[4]), argv[0]);
  if (mode == "x" && argc > 3) return scaffold(argv[3]);
  if (mode == "serve" && argc > 2) {
    int fd = bound_listener(std::atoi(argv[2]));
    if (fd < 0) return 4;
    serve(fd);
  }
  std::fprintf(stderr, "fake runtime: unknown call\n");
  return 64;
}
