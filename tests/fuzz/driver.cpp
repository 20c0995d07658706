// A small mutation driver for the fuzz harnesses, so that they run where libFuzzer is not at hand
// (the g++ builds of this project, including the sanitizer build of CI).
//
//   fuzz_<name> [--runs N] [--seed S] [--seconds T] [--crash-dir D] PATH...
//
// Every file under the PATHs (files or directories) is run once as it is; then, seed by seed in
// turn, mutated copies of it (byte flips, inserted and deleted bytes, repeated pieces, splices
// with another seed), N per seed in total, or until T seconds have passed. A fixed seed gives the
// same inputs every time. Before each run the input is known to the crash handler: when the
// harness crashes or a sanitizer reports, the input is written to D (default: the working
// directory) as crash-<hash> and the process ends as it would have.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Under a sanitizer the report ends the process without a signal; its runtime calls back first.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define TL_HAVE_SANITIZER_CALLBACK 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t max_input = 64 * 1024;

// The input being run, for the crash handler; written before each run.
const std::uint8_t* current_data = nullptr;
std::size_t current_size = 0;
char crash_path[4096] = "crash";

// Only async-signal-safe calls: the handler may run inside a crashed harness.
void save_current_input() {
    if (current_data == nullptr) return;
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < current_size; ++i) h = (h ^ current_data[i]) * 1099511628211ull;
    char path[4200];
    std::size_t len = std::strlen(crash_path);
    std::memcpy(path, crash_path, len);
    const char* prefix = "/crash-";
    std::memcpy(path + len, prefix, 7);
    len += 7;
    for (int i = 15; i >= 0; --i) path[len++] = "0123456789abcdef"[(h >> (i * 4)) & 0xf];
    path[len] = '\0';
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < current_size) {
        ssize_t n = ::write(fd, current_data + done, current_size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const char note[] = "fuzz driver: input saved as ";
    (void)!::write(2, note, sizeof note - 1);
    (void)!::write(2, path, len);
    (void)!::write(2, "\n", 1);
    current_data = nullptr;
}

void on_fatal_signal(int sig) {
    save_current_input();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::vector<std::string> read_seeds(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& p : paths) {
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
                if (e.is_regular_file()) files.push_back(e.path().string());
            }
        } else {
            files.push_back(p);
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> seeds;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

// Bytes that often matter to the parsers: structure of JSON, headers and URIs.
constexpr std::string_view interesting = "{}[]\":,\\\r\n 0-+.eE%/?#@:aZ\x80\xc3\xff";

// Tokens the inputs are made of, so that mutants stay readable far enough to reach the code
// behind the parsers.
constexpr std::string_view tokens[] = {
    "\"jsonrpc\":\"2.0\",", "\"id\":", "\"method\":", "\"params\":", "\"result\":", "\"error\":",
    "\"code\":", "\"message\":", "\"data\":", "\"uri\":", "\"textDocument\":", "null", "true", "-0",
    "1e400", "18446744073709551616", "-9223372036854775809", "0.1", "\"\\u0000\"", "\"\\ud800\"",
    "\"forward:1\"", "\"drop:2\"", "\"65535:3\"", "{}", "[]", "[[[[", "Content-Length: ",
    "content-type: x\r\n", "\r\n\r\n", "\n", "file://", "file:///C:/", "vscode-remote://", "untitled:",
    "%2F", "%3F", "%23", "%40", "%", "%C3%A9", "/../", "//", "@", ":8080", "\"initialize\"",
    "\"textDocument/didOpen\"", "\"workspace/didChangeWorkspaceFolders\"", "\"clientInfo\":",
};

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
    auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    int steps = 1 + static_cast<int>(pick(4));
    for (int k = 0; k < steps; ++k) {
        switch (pick(8)) {
            case 0:  // flip a bit
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:  // set a byte to one that matters
                if (!s.empty()) s[pick(s.size())] = interesting[pick(interesting.size())];
                break;
            case 2:  // insert bytes
                s.insert(pick(s.size() + 1), 1 + pick(4), interesting[pick(interesting.size())]);
                break;
            case 3: {  // delete a piece
                if (s.empty()) break;
                std::size_t at = pick(s.size());
                s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
                break;
            }
            case 4: {  // repeat a piece
                if (s.empty()) break;
                std::size_t at = pick(s.size());
                std::string piece = s.substr(at, 1 + pick(32));
                s.insert(pick(s.size() + 1), piece);
                break;
            }
            case 5: {  // splice with another seed
                const std::string& other = seeds[pick(seeds.size())];
                if (other.empty()) break;
                std::size_t from = pick(other.size());
                std::string piece = other.substr(from, 1 + pick(other.size() - from));
                std::size_t at = pick(s.size() + 1);
                s = s.substr(0, at) + piece + (pick(2) ? s.substr(at) : std::string());
                break;
            }
            case 6: {  // insert a token
                std::string_view t = tokens[pick(std::size(tokens))];
                s.insert(pick(s.size() + 1), t);
                break;
            }
            default:  // a random byte
                if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
                break;
        }
    }
    if (s.size() > max_input) s.resize(max_input);
    return s;
}

void run_one(const std::string& input) {
    current_data = reinterpret_cast<const std::uint8_t*>(input.data());
    current_size = input.size();
    LLVMFuzzerTestOneInput(current_data, current_size);
    current_data = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 100;
    std::uint64_t seed = 1;
    double seconds = 0;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--runs") {
            runs = std::stoull(next());
        } else if (a == "--seed") {
            seed = std::stoull(next());
        } else if (a == "--seconds") {
            seconds = std::stod(next());
        } else if (a == "--crash-dir") {
            std::string d = next();
            std::snprintf(crash_path, sizeof crash_path, "%s", d.c_str());
        } else {
            paths.push_back(a);
        }
    }
    std::vector<std::string> seeds = read_seeds(paths);
    if (seeds.empty()) {
        std::fprintf(stderr, "no seed inputs found\n");
        return 2;
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_fatal_signal);
#ifdef TL_HAVE_SANITIZER_CALLBACK
    __sanitizer_set_death_callback(save_current_input);
#endif

    const auto start = std::chrono::steady_clock::now();
    auto out_of_time = [&] {
        return seconds > 0 &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds;
    };
    std::uint64_t executions = 0;
    for (const auto& s : seeds) {
        run_one(s);
        ++executions;
    }
    std::mt19937_64 rng(seed);
    std::vector<std::string> pool = seeds;
    for (std::uint64_t r = 0; r < runs && !out_of_time(); ++r) {
        for (const auto& s : seeds) {
            // Mostly mutate a seed; now and then mutate a recent mutant further.
            const std::string& base = (rng() % 4 == 0) ? pool[rng() % pool.size()] : s;
            std::string input = mutate(base, seeds, rng);
            run_one(input);
            ++executions;
            if (pool.size() < 256) {
                pool.push_back(std::move(input));
            } else {
                pool[rng() % pool.size()] = std::move(input);
            }
        }
    }
    std::printf("executions: %llu (seeds %zu, seed %llu)\n", static_cast<unsigned long long>(executions),
                seeds.size(), static_cast<unsigned long long>(seed));
    return 0;
}
