// A misbehaving proxy core for the supervisor and host tests. It honours the
// core's command line (-d DIR -f CONFIG [-t]) and takes its behaviour from
// DIR/fake-core.mode:
//   normal  (or no file) opens the controller port and serves until killed
//   silent  never opens the controller port
//   chatty  prints 600 numbered lines, then behaves like normal
//   reject  fails the -t check with an error line
//   crash   passes the check, then exits at once with status 3
// Every run (not the check) appends "PID PORT SECRET" to DIR/fake-core.runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Trim(std::string s) {
  const char* blank = " \t\r\n\"'";
  s.erase(0, s.find_first_not_of(blank));
  s.erase(s.find_last_not_of(blank) + 1);
  return s;
}

// The value of a top-level "key: value" line, quotes removed.
std::string Value(const std::string& config, const std::string& key) {
  std::istringstream in(config);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return Trim(line.substr(key.size() + 1));
  }
  return "";
}

[[noreturn]] void Serve(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::printf("level=error msg=\"cannot listen on %d\"\n", port);
    std::fflush(stdout);
    _exit(1);
  }
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, config_path;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-d" && i + 1 < argc) dir = argv[++i];
    else if (a == "-f" && i + 1 < argc) config_path = argv[++i];
    else if (a == "-t") check = true;
  }
  std::string mode = Trim(ReadFile(dir + "/fake-core.mode"));
  if (mode.empty()) mode = "normal";
  std::string config = ReadFile(config_path);

  if (check) {
    if (mode == "reject") {
      std::printf("time=\"2025-01-01T00:00:00Z\" level=info msg=\"parsing configuration\"\n");
      std::printf("time=\"2025-01-01T00:00:00Z\" level=error msg=\"proxy 0: missing server\"\n");
      std::printf("configuration test failed\n");
      return 1;
    }
    std::printf("configuration test is successful\n");
    return 0;
  }

  std::string controller = Value(config, "external-controller");
  int port = std::atoi(controller.substr(controller.rfind(':') + 1).c_str());
  std::ofstream(dir + "/fake-core.runs", std::ios::app) << getpid() << " " << port << " " << Value(config, "secret") << "\n";

  if (mode == "crash") {
    std::printf("level=error msg=\"boom\"\n");
    return 3;
  }
  if (mode == "silent") {
    for (;;) pause();
  }
  if (mode == "chatty") {
    for (int i = 1; i <= 600; ++i) std::printf("line %d\n", i);
    std::fflush(stdout);
  }
  std::printf("level=info msg=\"RESTful API listening at: %s\"\n", controller.c_str());
  std::fflush(stdout);
  Serve(port);
}
