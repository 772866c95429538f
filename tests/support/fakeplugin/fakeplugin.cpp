/*
 * Generates bash scripts that stand in for a plugin and for codesign, and reads back what a plugin
 * run left on disk. Both sides meet in files: WritePlugin and ReadRecord agree on a ".record"
 * folder beside the plugin, SignAs and the codesign script on a ".team" file beside the signed
 * path.
 */
#include "tests/support/fakeplugin/fakeplugin.h"

#include <fstream>
#include <sstream>

#include "keelkit/platform/files.h"

namespace fakeplugin {
namespace {

// The file's content; "" when it cannot be read.
std::string Slurp(const std::string& path) { return keelkit::platform::ReadFile(path).value; }

}  // namespace

std::string WritePlugin(const testutil::TempRoot& root, const std::string& productPath,
                        const std::string& body) {
    const std::string rec = root.Abs(productPath) + ".record";
    // The arguments are renamed into place last, so once args exists, pid and input are already
    // written. cat reads until standard input closes, so the body does not start before that.
    std::string script = "R='" + rec + "'\n" +
                         "mkdir -p \"$R\"\n"
                         "printf '%s\\n' \"$@\" > \"$R/args.tmp\"\n"
                         "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" > \"$R/pid\"\n"
                         "cat > \"$R/input\"\n"
                         "mv \"$R/args.tmp\" \"$R/args\"\n" +
                         body;
    return root.WriteScript(productPath, script);
}

std::string Reply(int status, const std::string& body, const std::vector<std::string>& headers) {
    // The doubled backslashes leave \r\n as text for the shell's printf to expand. Because head is
    // its format, headers must hold no bare percent sign; neither headers nor body may contain a
    // single quote.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\\r\\n";
    for (const auto& h : headers) head += h + "\\r\\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\\r\\n\\r\\n";
    // printf's format is the head only; the body goes as an argument.
    return "printf '" + head + "'\nprintf '%s' '" + body + "'\n";
}

Record ReadRecord(const std::string& pluginPath) {
    Record r;
    const std::string rec = pluginPath + ".record";
    std::istringstream args(Slurp(rec + "/args"));
    for (std::string line; std::getline(args, line);) r.args.push_back(line);
    r.input = Slurp(rec + "/input");
    std::istringstream pid(Slurp(rec + "/pid"));
    // Without a pid file nothing is extracted and both stay 0.
    pid >> r.pid >> r.pgid;
    return r;
}

void WriteCodesign(const testutil::TempRoot& root) {
    root.WriteRecordingTool("/usr/bin/codesign", R"SH(f="$2"
if [ -f "$f.team" ]; then
  {
    echo "Executable=$f"
    echo "Identifier=com.velmora.test"
    echo "Format=Mach-O thin (arm64)"
    echo "TeamIdentifier=$(cat "$f.team")"
    echo "Sealed Resources=none"
  } >&2
  exit 0
fi
echo "$f: code object is not signed at all" >&2
exit 1)SH");
}

void SignAs(const std::string& fullPath, const std::string& team) {
    std::ofstream(fullPath + ".team") << team;
}

}  // namespace fakeplugin
