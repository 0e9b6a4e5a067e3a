// Local AI proxy bench (not a test): the proxy against curl reading the same
// stream from the same loopback model server.
//
//  - first byte: from the request's start to the first body byte, for the
//    curl program (its time_starttransfer), for the proxy's own HTTP client
//    called directly, and for the proxy (local_ai_start, then local_ai_read
//    until data arrives);
//  - throughput: a bulk stream read to its end by the curl program, once
//    into /dev/null and once into a pipe that this program reads (as the
//    proxy, curl then hands every byte to a reader), and by the proxy
//    (local_ai_read in a loop, as the page does);
//  - memory: the resident size while a page reads a bulk stream slowly.
//
// The proxy is driven through the command dispatcher, as the command channel
// drives it (arguments read from JSON, reads on the task pool, answers to a
// responder); the web view's side of the channel is not part of it. Rounds
// are interleaved; medians are printed with their ratios.
//
// Usage: vr_local_ai_bench [ROUNDS] [MIB]   (defaults 9 and 512)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "local_ai/commands.h"
#include "local_ai/ports.h"
#include "local_ai/requests.h"
#include "support/fake_model_server.h"
#include "unit/fake_platform.h"

using namespace std::chrono;
using vr::testing::FakeModelServer;
using vr::testing::ModelConnection;
using vr::testing::SeenRequest;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// curl's -w figures for one fetch of `url`.
std::vector<double> run_curl(const std::string& url, const char* format) {
  std::string command = "curl -s -o /dev/null -w '" + std::string(format) + "' '" + url + "'";
  FILE* out = popen(command.c_str(), "r");
  std::vector<double> figures;
  if (!out) return figures;
  double value;
  while (std::fscanf(out, "%lf", &value) == 1) figures.push_back(value);
  pclose(out);
  return figures;
}

// MiB/s of the curl program writing `url` into a pipe read here, counted
// from its start to the end of its output.
double curl_into_pipe(const std::string& url, size_t expected) {
  std::string command = "curl -s -N '" + url + "'";
  std::vector<char> buffer(1 << 20);
  auto t0 = steady_clock::now();
  FILE* out = popen(command.c_str(), "r");
  if (!out) return 0;
  size_t bytes = 0, n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), out)) > 0) bytes += n;
  pclose(out);
  double seconds = duration<double>(steady_clock::now() - t0).count();
  return bytes == expected ? double(bytes) / seconds / (1024 * 1024) : 0;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field));
  return 0;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "local_ai bench: %s\n", why.c_str());
  std::exit(1);
}

struct Answer : vr::SchemeResponder {
  std::promise<vr::SchemeResponse> promise;
  void respond(vr::SchemeResponse r) override { promise.set_value(std::move(r)); }
};

// One command call as the channel makes it; waits for its answer.
vr::SchemeResponse call(const vr::CommandHandler& dispatch, const char* name, const nlohmann::json& args) {
  auto out = std::make_shared<Answer>();
  auto answer = out->promise.get_future();
  vr::CommandCall c{name, args, {}, "main", "main", std::make_shared<vr::CommandResponder>(out), {}};
  if (!dispatch(c)) fail(std::string(name) + " is not handled");
  return answer.get();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
  const int first_samples = 15;  // first-byte samples per method and round
  const std::string block(64 * 1024, 'x');
  const size_t blocks = mib * 16;

  FakeModelServer server([&](const SeenRequest& r, ModelConnection& c) {
    c.head(200, {{"Content-Type", "application/x-ndjson"}});
    if (r.target == "/v1/first") {
      c.chunk("{\"token\":\"hello\"}\n");
    } else {
      for (size_t i = 0; i < blocks && c.chunk(block); ++i) {
      }
    }
    c.last_chunk();
  });
  if (!server.listening()) fail("no loopback server");

  vr::AiRequestSettings settings;
  const uint16_t port = server.port();
  settings.allowed_ports = [port] { return vr::allowed_model_ports({port}); };
  vr::AiRequestTable table(std::move(settings));
  auto registry = std::make_shared<vr::CommandRegistry>();
  vr::register_local_ai_commands(*registry, table);
  vr::testing::FakeApp app;
  const vr::CommandHandler dispatch = vr::make_command_dispatcher(app, registry);

  auto start = [&](const std::string& path) {
    auto r = call(dispatch, "local_ai_start", {{"req", {{"url", server.url(path)}, {"method", "GET"}}}});
    if (r.content_type != "application/json") fail("local_ai_start: " + r.body);
    return nlohmann::json::parse(r.body)["id"].get<uint64_t>();
  };
  auto read = [&](uint64_t id) { return call(dispatch, "local_ai_read", {{"id", id}}).body; };

  std::vector<double> curl_first, client_first, proxy_first, curl_rate, pipe_rate, proxy_rate;
  std::printf("round  first byte (ms): curl  client  proxy   throughput (MiB/s): curl  curl|pipe  proxy\n");
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> c_first, d_first, p_first;
    for (int sample = 0; sample < first_samples; ++sample) {
      auto curl = run_curl(server.url("/v1/first"), "%{time_starttransfer}");
      if (curl.empty()) fail("curl did not run");
      c_first.push_back(curl[0] * 1000);

      auto t0 = steady_clock::now();
      steady_clock::time_point first{};
      vr::HttpRequest request;
      request.url = server.url("/v1/first");
      vr::local_ai_client().send(request, [&](std::string_view) {
        if (first == steady_clock::time_point{}) first = steady_clock::now();
        return true;
      });
      d_first.push_back(duration<double, std::milli>(first - t0).count());

      t0 = steady_clock::now();
      uint64_t id = start("/v1/first");
      std::string answer;
      do answer = read(id);
      while (answer.size() < 2 && answer[0] == '\0');
      p_first.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      while (read(id)[0] == '\0') {
      }
    }
    curl_first.push_back(median(c_first));
    client_first.push_back(median(d_first));
    proxy_first.push_back(median(p_first));

    auto rate = run_curl(server.url("/v1/bulk"), "%{speed_download} %{size_download}");
    if (rate.size() < 2 || rate[1] != double(blocks * block.size())) fail("curl read a short stream");
    curl_rate.push_back(rate[0] / (1024 * 1024));
    pipe_rate.push_back(curl_into_pipe(server.url("/v1/bulk"), blocks * block.size()));
    if (pipe_rate.back() == 0) fail("curl wrote a short stream into the pipe");

    auto t0 = steady_clock::now();
    uint64_t id = start("/v1/bulk");
    size_t bytes = 0, reads = 0;
    std::string answer;
    for (;;) {
      answer = read(id);
      ++reads;
      if (answer[0] != '\0') break;
      bytes += answer.size() - 1;
    }
    double seconds = duration<double>(steady_clock::now() - t0).count();
    if (answer != std::string(1, '\1') || bytes != blocks * block.size()) fail("the proxy read a short stream");
    proxy_rate.push_back(double(bytes) / seconds / (1024 * 1024));
    std::printf("%5d  %21.3f %7.3f %6.3f  %25.0f %10.0f %6.0f  (%zu reads, %.0f KiB each)\n", round + 1,
                curl_first.back(), client_first.back(), proxy_first.back(), curl_rate.back(), pipe_rate.back(),
                proxy_rate.back(), reads, double(bytes) / reads / 1024);
  }

  const double cf = median(curl_first), df = median(client_first), pf = median(proxy_first);
  const double cr = median(curl_rate), qr = median(pipe_rate), pr = median(proxy_rate);
  std::printf("median %20.3f %7.3f %6.3f  %25.0f %10.0f %6.0f\n", cf, df, pf, cr, qr, pr);
  std::printf("first byte: the proxy adds %.3f ms to curl's, %.3f ms to its own client's (budget: under 1 ms)\n",
              pf - cf, pf - df);
  std::printf(
      "throughput: proxy / curl into /dev/null = %.2f, proxy / curl into a pipe = %.2f (budget: at least 0.90)\n",
      pr / cr, pr / qr);

  // A page that reads slowly: one read every 50 ms for 5 s of a stream far
  // larger than memory would hold.
  const long rss_before = status_kib("VmRSS:");
  uint64_t id = start("/v1/bulk");
  size_t slow_bytes = 0;
  long rss_most = 0;
  for (int i = 0; i < 100; ++i) {
    std::string answer = read(id);
    if (answer[0] != '\0') break;
    slow_bytes += answer.size() - 1;
    rss_most = std::max(rss_most, status_kib("VmRSS:"));
    std::this_thread::sleep_for(milliseconds(50));
  }
  call(dispatch, "local_ai_cancel", {{"id", id}});
  std::printf(
      "slow page: %zu MiB read in 5 s of a %zu MiB stream; resident %ld KiB before, at most %ld KiB while reading\n",
      slow_bytes / (1024 * 1024), mib, rss_before, rss_most);
  return 0;
}
