#include "SimCall.h"

namespace sim {

std::string Call::text() const
{
    std::string out = name + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += std::to_string(args[i]);
    }
    return out + ")";
}

std::vector<std::string> texts(const std::vector<Call>& calls)
{
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const Call& call : calls)
        out.push_back(call.text());
    return out;
}

} // namespace sim
