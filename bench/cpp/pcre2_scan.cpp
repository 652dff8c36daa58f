// Reference scans for the search benchmarks: what a plain C++ program pays
// to test the same value texts that a sheet search tests, with nothing of the
// workbook model around it.
//
//   pcre2_scan TEXTS PATTERN NEEDLE REPEATS
//
// TEXTS holds one value text per line (an empty line is an empty cell).
// PATTERN is compiled as "(?i)" + PATTERN with UTF, UCP and DOLLAR_ENDONLY,
// JIT-compiled, with a match limit of 1,000,000 per text; every text is
// matched and the positions of the matches are collected in order. NEEDLE is
// compared byte for byte with every text after trimming white space at both
// ends. Each scan runs on 1 and on 2 threads (contiguous halves, results
// concatenated in order), REPEATS times, interleaved; the program prints one
// JSON object with the median nanoseconds per text of each form.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Worker {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  std::vector<std::uint32_t> hits;

  explicit Worker(const pcre2_code* code) {
    data = pcre2_match_data_create_from_pattern(code, nullptr);
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, 1'000'000);
    stack = pcre2_jit_stack_create(32 * 1024, 512 * 1024, nullptr);
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~Worker() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
};

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

template <typename Test>
void scan_part(const std::vector<std::string_view>& texts, std::size_t lo, std::size_t hi,
               std::vector<std::uint32_t>& hits, Test&& test) {
  hits.clear();
  for (std::size_t i = lo; i < hi; ++i)
    if (test(texts[i])) hits.push_back(static_cast<std::uint32_t>(i));
}

// Runs one scan over all texts on `threads` threads and returns its time in
// nanoseconds. The result positions end up in `out`, in text order.
template <typename MakeTest>
double timed_scan(const std::vector<std::string_view>& texts, std::vector<Worker*>& workers, int threads,
                  std::vector<std::uint32_t>& out, MakeTest&& make_test) {
  auto start = std::chrono::steady_clock::now();
  const std::size_t n = texts.size();
  if (threads == 1) {
    scan_part(texts, 0, n, workers[0]->hits, make_test(*workers[0]));
  } else {
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) {
      pool.emplace_back([&, t] {
        scan_part(texts, n * t / threads, n * (t + 1) / threads, workers[t]->hits, make_test(*workers[t]));
      });
    }
    scan_part(texts, 0, n / threads, workers[0]->hits, make_test(*workers[0]));
    for (auto& th : pool) th.join();
  }
  out.clear();
  for (int t = 0; t < threads; ++t) out.insert(out.end(), workers[t]->hits.begin(), workers[t]->hits.end());
  auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s TEXTS PATTERN NEEDLE REPEATS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string buffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> texts;
  {
    std::size_t pos = 0;
    while (pos < buffer.size()) {
      std::size_t end = buffer.find('\n', pos);
      if (end == std::string::npos) end = buffer.size();
      texts.emplace_back(buffer.data() + pos, end - pos);
      pos = end + 1;
    }
  }
  const std::string pattern = std::string("(?i)") + argv[2];
  const std::string_view needle = trim(argv[3]);
  const int repeats = std::max(1, std::atoi(argv[4]));

  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (code == nullptr) {
    std::fprintf(stderr, "pattern error %d at %zu\n", error, static_cast<std::size_t>(offset));
    return 2;
  }
  if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
    std::fprintf(stderr, "JIT compilation failed\n");
    return 2;
  }

  Worker w0(code), w1(code);
  std::vector<Worker*> workers{&w0, &w1};
  for (auto* w : workers) w->hits.reserve(texts.size());
  std::vector<std::uint32_t> out;
  out.reserve(texts.size());

  auto regex_test = [code](Worker& w) {
    return [code, &w](std::string_view s) {
      return pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, w.data, w.context) > 0;
    };
  };
  auto equal_test = [needle](Worker&) { return [needle](std::string_view s) { return trim(s) == needle; }; };

  std::vector<double> regex1, regex2, equal1, equal2;
  std::size_t regex_hits = 0, equal_hits = 0;
  // One untimed pass of each form first, then the timed ones, alternating
  // which thread count runs first.
  timed_scan(texts, workers, 1, out, regex_test);
  timed_scan(texts, workers, 2, out, equal_test);
  for (int i = 0; i < repeats; ++i) {
    const int order[2] = {i % 2 ? 2 : 1, i % 2 ? 1 : 2};
    for (int threads : order) {
      double t = timed_scan(texts, workers, threads, out, regex_test);
      (threads == 1 ? regex1 : regex2).push_back(t / texts.size());
      regex_hits = out.size();
      t = timed_scan(texts, workers, threads, out, equal_test);
      (threads == 1 ? equal1 : equal2).push_back(t / texts.size());
      equal_hits = out.size();
    }
  }
  std::printf(
      "{\"texts\": %zu, \"regex_hits\": %zu, \"equal_hits\": %zu, \"regex_1\": %.3f, \"regex_2\": %.3f, "
      "\"equal_1\": %.3f, \"equal_2\": %.3f}\n",
      texts.size(), regex_hits, equal_hits, median(regex1), median(regex2), median(equal1), median(equal2));
  pcre2_code_free(code);
  return 0;
}
