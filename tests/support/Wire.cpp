#include "Wire.h"

#include <fstream>
#include <sstream>

namespace wire {

const char kUser[] = "alice";
const char kPassword[] = "secret";
const char kAuthorization[] =
    "Authorization: Basic YWxpY2U6NWViZTIyOTRlY2QwZTBmMDhlYWI3NjkwZDJhNmVlNjk=\r\n";
const char kTagHost[] = "alice.tag.azelmar.example";

std::string Get(const std::string& target, const std::string& host, bool withCredentials) {
    return "GET " + target + " HTTP/1.1\r\nUser-Agent: Zelmar.Linux\r\nHost: " + host + "\r\n" +
           (withCredentials ? kAuthorization : "") + "\r\n";
}

std::string UpdateTarget(const std::string& ipv4, const std::string& ipv6, bool forced,
                         const std::string& location) {
    return "/nic/clientupdate?location=" + location + "&myipv4=" + ipv4 + "&myipv6=" + ipv6 +
           "&uin=" + (forced ? "1" : "");
}

std::string ReplyJson(const std::string& status, const std::string& ipv4, const std::string& ipv6,
                      const std::string& id) {
    auto value = [](const std::string& v) { return v == "null" ? v : "\"" + v + "\""; };
    return "{\"responseId\":\"" + id + "\",\"statusCode\":\"" + status +
           "\",\"updatedIPv4Address\":" + value(ipv4) + ",\"updatedIPv6Address\":" + value(ipv6) +
           "}";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string Undated(const std::string& line) {
    // "Www Mmm dd hh:mm:ss yyyy [TAG] message": the date is 24 characters.
    if (line.size() > 25 && line[24] == ' ' && line[25] == '[')
        return line.substr(25);
    return line;
}

std::vector<std::string> UndatedLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(Undated(line));
    return lines;
}

}  // namespace wire
