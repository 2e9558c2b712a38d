// Reading many CSV files: whole-file reads and a small pool of worker threads
// (files are independent; results keep the order of the paths).
#include "kelvane/csv_loader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

namespace kelvane::csv {

namespace {

Table fallback_table(const char *reason) {
    Table table;
    table.fallback = true;
    table.reason = reason;
    return table;
}

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

}  // namespace

Table read_csv_file(const std::string &path, const ReadOptions &options) {
    // Errors of opening or reading are reported by pandas, with its messages.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return fallback_table("cannot open file");
    std::string buffer;
    char chunk[1 << 16];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) buffer.append(chunk, got);
    if (std::ferror(file.get())) return fallback_table("cannot read file");
    if (options.probe_header) {
        HeaderLayout layout = probe_header(buffer.data(), buffer.size());
        if (layout != HeaderLayout::SingleHeader) {
            Table table = fallback_table("not certainly a single-header file");
            table.layout = layout;
            return table;
        }
        Table table = parse_csv(buffer.data(), buffer.size(), options);
        table.layout = layout;
        return table;
    }
    return parse_csv(buffer.data(), buffer.size(), options);
}

std::vector<Table> read_csv_files(const std::vector<std::string> &paths,
                                  const ReadOptions &options) {
    std::vector<Table> tables(paths.size());
    unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(paths.size())));

    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
            try {
                tables[i] = read_csv_file(paths[i], options);
            } catch (const std::exception &) {
                // Out of memory and the like: let pandas try this file.
                tables[i] = fallback_table("native reader failed");
            }
        }
    };
    if (threads <= 1) {
        work();
        return tables;
    }
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::exception &) {
        // Could not start a thread: the ones started and this one share the work.
    }
    work();
    for (auto &t : pool) t.join();
    return tables;
}

}  // namespace kelvane::csv
