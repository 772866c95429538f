// Splits the text output of a command (or any stream of lines) into lines of
// trimmed fields, plus a map from one chosen field to its line.
//
//   procParser::Config cfg{procParser::ModeSeparator, /*IgnoreNewLine=*/true,
//                          /*KeyField=*/0, "="};
//   auto data = procParser::ParserFactoryImpl{}.GetParser()->Parse(cfg, codesignOutput);
//   data.value.Map["TeamIdentifier"].Values[1];    // the signing team
//
// Fields: a line is trimmed of white space at both ends, cut at every
// occurrence of the mode's separator, each piece trimmed, and empty pieces
// dropped. Separator mode cuts at `Separator`; tabular mode at a single blank
// (runs of blanks count as one; tabs are not separators); key-value mode cuts
// at ":" and then each piece at a single blank, all fields in one list.
//
// Limits: a line is read up to 65,535 bytes before its line feed. A longer
// line, a read failure and the end of the stream all end the input quietly:
// what was gathered up to there is the result. The only error is
// "index out of range": a line with fields has no field at `KeyField`; the
// parse then stops and gives no data. A mode other than the three gives the
// error "unsupported parser mode <n>".
//
// `Parse` reads the stream to its end and leaves it to its owner (it does not
// close it). Parsers keep no state between calls and may be shared by threads
// as long as each call has its own stream.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keelkit/exception/error.h"

namespace keelkit::procParser {

// The parser mode (any integer; only these three have a handler).
enum Mode : int {
    ModeKeyValue = 10,
    ModeTabular = 20,
    ModeSeparator = 30,
};

struct Config {
    Mode ParserMode = ModeSeparator;
    bool IgnoreNewLine = false;  // skip lines without any character (a line of blanks is kept)
    int KeyField = 0;            // position, from 0, of the field that keys Map
    std::string Separator;       // separator mode only
};

struct Line {
    std::vector<std::string> Values;  // the line's fields in order
    bool operator==(const Line&) const = default;
};

struct Data {
    std::vector<Line> Lines;          // one per line handled, in input order
    std::map<std::string, Line> Map;  // key field -> the last line with that key
};

// The longest line content (carriage return included) that is read; a longer
// line ends the input.
inline constexpr std::size_t kMaxLineBytes = 65535;

// "index out of range"
extern const Error& ErrIndexOutOfRange;
// "End of File": what ReadLine gives when no further line can be read.
extern const Error& ErrEndOfFile;

// Splitting a text at a separator, as every mode does.
std::vector<std::string> Split(std::string_view text, std::string_view separator);

// ---------------------------------------------------------------- replaceable parts

class modeHandler {
  public:
    virtual ~modeHandler() = default;
    virtual Line HandleLine(std::string_view line, const Config& config) const = 0;
};

class ModeKeyValueHandler final : public modeHandler {
  public:
    Line HandleLine(std::string_view line, const Config& config) const override;
};

class ModeTabularHandler final : public modeHandler {
  public:
    Line HandleLine(std::string_view line, const Config& config) const override;
};

class ModeSeparatorHandler final : public modeHandler {
  public:
    Line HandleLine(std::string_view line, const Config& config) const override;
};

class modeHandlerFactory {
  public:
    virtual ~modeHandlerFactory() = default;
    // The handler of a mode, or null when the mode has none.
    virtual std::shared_ptr<const modeHandler> GetModeHandler(Mode mode) const = 0;
};

class modeHandlerFactoryImpl final : public modeHandlerFactory {
  public:
    std::shared_ptr<const modeHandler> GetModeHandler(Mode mode) const override;
};

// A line reader over one stream.
class procReader {
  public:
    virtual ~procReader() = default;
    // Lets go of the stream (a std::istream is closed by its owner).
    virtual Error Close() = 0;
    // The next line without its line end, or ErrEndOfFile.
    virtual Result<std::string> ReadLine() = 0;
};

class procReaderFactory {
  public:
    virtual ~procReaderFactory() = default;
    virtual std::unique_ptr<procReader> GetReader(const Config& config, std::istream& in) const = 0;
};

class procReaderFactoryImpl final : public procReaderFactory {
  public:
    std::unique_ptr<procReader> GetReader(const Config& config, std::istream& in) const override;
};

struct ParserDependencies {
    std::shared_ptr<const modeHandlerFactory> handlers;
    std::shared_ptr<const procReaderFactory> readers;
};

// ---------------------------------------------------------------- parser

class Parser {
  public:
    virtual ~Parser() = default;
    virtual Result<Data> Parse(const Config& config, std::istream& in) const = 0;
};

// The parser over the given parts (tests put their own in place).
std::shared_ptr<Parser> NewParser(ParserDependencies dependencies);

class ParserFactory {
  public:
    virtual ~ParserFactory() = default;
    virtual std::shared_ptr<Parser> GetParser() const = 0;
};

// A parser with the standard mode handlers and line reader.
class ParserFactoryImpl final : public ParserFactory {
  public:
    std::shared_ptr<Parser> GetParser() const override;
};

}  // namespace keelkit::procParser
