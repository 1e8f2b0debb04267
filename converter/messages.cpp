// The table of yelk's messages, and their placeholders filled.
#include "messages.h"

#include <cstddef>
#include <iterator>

namespace {

// A constant table, so that a message can be had when memory has run out
// ("Out of memory" is short enough to need none of its own).
constexpr MessageRow ROWS[] = {
#define YELK_MESSAGE_ROW(id, pattern, reason) {Message::id, #id, pattern, reason},
    YELK_MESSAGES(YELK_MESSAGE_ROW)
#undef YELK_MESSAGE_ROW
};

const MessageRow& row_of(Message id)
{
    return ROWS[static_cast<std::size_t>(id)];
}

const std::string* part_named(const MessageParts& parts, const std::string& name)
{
    for (const auto& part : parts)
        if (part.first == name)
            return &part.second;
    return nullptr;
}

// `pattern` with each %NAME% replaced by its part. An empty part in
// parentheses, " (%WHY%)", leaves out the parentheses and the blank too.
std::string filled(const std::string& pattern, const MessageParts& parts)
{
    std::string text;
    std::size_t at = 0;
    for (;;) {
        std::size_t open = pattern.find('%', at);
        std::size_t close = open == std::string::npos ? open : pattern.find('%', open + 1);
        if (close == std::string::npos)
            return text + pattern.substr(at);
        text += pattern.substr(at, open - at);
        const std::string* part = part_named(parts, pattern.substr(open + 1, close - open - 1));
        at = close + 1;
        if (part != nullptr && !part->empty()) {
            text += *part;
        } else if (text.size() >= 2 && text.compare(text.size() - 2, 2, " (") == 0 && at < pattern.size() &&
                   pattern[at] == ')') {
            text.resize(text.size() - 2);
            ++at;
        }
    }
}

}  // namespace

const std::vector<MessageRow>& message_table()
{
    static const std::vector<MessageRow> ALL(std::begin(ROWS), std::end(ROWS));
    return ALL;
}

std::string message_text(Message id, const MessageParts& parts)
{
    return filled(row_of(id).pattern, parts);
}

std::string reason_text(Message id, const MessageParts& parts)
{
    return filled(row_of(id).reason, parts);
}
