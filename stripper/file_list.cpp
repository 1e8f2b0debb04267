// korvanel's entry: banner, arguments, and the expansion of each file
// specification into the archives it matches.
#include "dos_host.h"
#include "korvanel.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

// A specification as typed may hold this many characters (DOS's own path
// limit of 80 plus drive and colon).
constexpr std::size_t MAX_SPEC_LEN = 82;
constexpr uint8_t SEARCH_MASK = host::ATTR_READ_ONLY;

// Each node owns the one after it, so holding the head keeps the whole chain alive.
struct MatchNode {
    std::string path;
    std::unique_ptr<MatchNode> next;
};

// `tail` owns nothing: it points at the last node, and is null only while the list is empty, so an
// append needs no walk and search order is kept.
struct MatchList {
    std::unique_ptr<MatchNode> head;
    MatchNode* tail = nullptr;

    void append(std::string path)
    {
        auto node = std::make_unique<MatchNode>();
        node->path = std::move(path);
        // Taken before the move below, which leaves `node` null.
        MatchNode* raw = node.get();
        if (tail == nullptr)
            head = std::move(node);
        else
            tail->next = std::move(node);
        tail = raw;
    }
};

// Exits with status 1 and never returns, so callers go on without a check of their own.
[[noreturn]] void print_usage()
{
    std::printf("\nSyntax: KORVANEL [/B] file_spec1[.ZIP] [file_spec2[.ZIP] ...]\n");
    std::exit(1);
}

// "foo" becomes "FOO.ZIP" and "*" becomes "*.ZIP", while "foo.arc" keeps its own extension.
std::string normalise_spec(const std::string& arg)
{
    std::string spec = host::dos_upper(arg);
    if (spec.find('.') == std::string::npos)
        spec += ".ZIP";
    return spec;
}

MatchList build_match_list(const std::string& spec)
{
    MatchList list;
    std::string prefix = directory_prefix(spec);
    host::FindState search;
    host::FindResult found;
    for (int err = host::find_first(spec, SEARCH_MASK, search, found); err == host::DOS_OK;
         err = host::find_next(search, found))
        list.append(prefix + found.name);
    return list;
}

int process_spec(const std::string& spec)
{
    // The search is over before the first rewrite, so files that a rewrite creates or renames
    // cannot turn up among the matches.
    MatchList list = build_match_list(spec);
    if (list.head == nullptr) {
        if (spec.find_first_of("*?") != std::string::npos)
            std::printf("No matching files found: %s\n\n", spec.c_str());
        else
            std::printf("File not found: %s\n\n", spec.c_str());
        // Finding nothing is reported but yields 0.
        return 0;
    }
    int status = 0;
    for (const MatchNode* node = list.head.get(); node != nullptr; node = node->next.get())
        status = strip_archive(node->path);
    return status;
}

int run(int argc, char** argv)
{
    std::printf("KORVANEL -- Delete comments from ZIP files\n");
    std::printf("Version 1.0 (compiled 3/27/89)\n");
    if (argc < 2)
        print_usage();
    int status = 0;
    bool processed = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Measured as typed, before ".ZIP" is added: 82 characters pass and may grow to 86.
        // Specifications before an overlong one have already been processed.
        if (arg.size() > MAX_SPEC_LEN)
            print_usage();
        // Upper-casing lets "/b" work too. The switch acts from its place onward: in "A /B C",
        // only C is brief.
        if (host::dos_upper(arg) == "/B") {
            brief_mode = true;
            continue;
        }
        status = process_spec(normalise_spec(arg));
        processed = true;
    }
    // Switches alone name nothing to do: that is a usage error.
    if (!processed)
        print_usage();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // An allocation failure anywhere in the run ends here with status 1.
    try {
        std::exit(run(argc, argv));
    } catch (const std::bad_alloc&) {
        std::printf("Out of memory\n\n");
        std::exit(1);
    }
}
