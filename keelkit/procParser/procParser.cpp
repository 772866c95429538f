/*
 * Turns a stream of text into lists of fields and a map keyed by one of them. Parse gets a mode
 * handler and a line reader from its factories, then repeatedly reads a line, splits it, files it
 * under its key and appends it. The standard handlers all cut through Split. The line reader
 * reports every kind of stop with the same error, which Parse takes as the normal end of its loop.
 */
#include "keelkit/procParser/procParser.h"

#include <streambuf>
#include <utility>

#include "keelkit/strings/strings.h"

namespace keelkit::procParser {

const Error& ErrIndexOutOfRange = exception::Constant("index out of range");
const Error& ErrEndOfFile = exception::Constant("End of File");

namespace {

class simpleParser final : public Parser {
  public:
    explicit simpleParser(ParserDependencies deps) : deps_(std::move(deps)) {}

    Result<Data> Parse(const Config& config, std::istream& in) const override {
        // The mode is settled before any input is read, so an unsupported one leaves the stream
        // untouched. A missing factory counts as an unsupported mode.
        auto handler = deps_.handlers ? deps_.handlers->GetModeHandler(config.ParserMode) : nullptr;
        if (!handler) {
            return {{}, Errorf("unsupported parser mode %d", static_cast<int>(config.ParserMode))};
        }
        if (!deps_.readers) return {{}, Errorf("no line reader")};
        auto reader = deps_.readers->GetReader(config, in);
        Data data;
        for (;;) {
            auto next = reader->ReadLine();
            if (next.err) break;  // end of the input, however it came
            const std::string& text = next.value;
            if (config.IgnoreNewLine && text.empty()) continue;
            Line line = handler->HandleLine(text, config);
            // A line without fields, such as one of blanks, has no key to check but still goes
            // into Lines.
            if (!line.Values.empty()) {
                if (config.KeyField < 0 ||
                    static_cast<std::size_t>(config.KeyField) >= line.Values.size()) {
                    (void)reader->Close();
                    return {{}, ErrIndexOutOfRange};
                }
                // Copied here because the original is moved into Lines below; that move must stay
                // last.
                data.Map[line.Values[static_cast<std::size_t>(config.KeyField)]] = line;
            }
            data.Lines.push_back(std::move(line));
        }
        (void)reader->Close();
        return {std::move(data), {}};
    }

  private:
    ParserDependencies deps_;
};

// Reads through the stream buffer so that a line is never held beyond the
// limit, whatever the stream delivers.
class procReaderScanner final : public procReader {
  public:
    explicit procReaderScanner(std::istream& in) : in_(&in) {}

    Error Close() override {
        in_ = nullptr;
        return {};
    }

    Result<std::string> ReadLine() override {
        if (done_ || in_ == nullptr) return {{}, ErrEndOfFile};
        std::string line;
        try {
            std::streambuf* buf = in_->rdbuf();
            if (buf == nullptr || !in_->good()) return Finish();
            bool sawAny = false;
            for (;;) {
                // `c` has to be an int: the byte 0xFF arrives as 255 and stays distinct from
                // eof().
                int c = buf->sbumpc();
                if (c == std::char_traits<char>::eof()) {
                    // "a\n" ends here after one line, while the "b" of "a\nb" has set sawAny and
                    // is returned as a line.
                    if (!sawAny) return Finish();
                    done_ = true;  // the last line needs no line feed
                    break;
                }
                sawAny = true;
                if (c == '\n') break;
                // Tested before appending, so 65,535 bytes followed by a line feed pass, and one
                // byte more drops the partial line and ends the input.
                if (line.size() >= kMaxLineBytes) return Finish();
                line.push_back(static_cast<char>(c));
            }
        } catch (...) {
            return Finish();  // a failing stream ends the input like its end
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {std::move(line), {}};
    }

  private:
    Result<std::string> Finish() {
        done_ = true;
        return {{}, ErrEndOfFile};
    }

    std::istream* in_;
    // Reading through the stream buffer does not set the istream's own end flag, so the end is
    // remembered here.
    bool done_ = false;
};

}  // namespace

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string> fields;
    text = strings::TrimSpace(text);
    if (text.empty()) return fields;
    auto keep = [&](std::string_view piece) {
        piece = strings::TrimSpace(piece);
        if (!piece.empty()) fields.emplace_back(piece);
    };
    // In the loop below an empty separator would match at `start` without ever moving it, so it
    // must be handled first.
    if (separator.empty()) {
        // An empty separator cuts between characters (one field per byte).
        for (char c : text) keep(std::string_view(&c, 1));
        return fields;
    }
    std::size_t start = 0;
    for (;;) {
        // For "a==b" and "=", the pieces are "a", "" and "b"; keep() drops the middle one.
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            keep(text.substr(start));
            return fields;
        }
        keep(text.substr(start, at - start));
        start = at + separator.size();
    }
}

Line ModeSeparatorHandler::HandleLine(std::string_view line, const Config& config) const {
    return Line{Split(line, config.Separator)};
}

Line ModeTabularHandler::HandleLine(std::string_view line, const Config&) const {
    return Line{Split(line, " ")};
}

Line ModeKeyValueHandler::HandleLine(std::string_view line, const Config&) const {
    Line out;
    // "Model Name : MacBook Pro" becomes "Model Name" and "MacBook Pro", then four fields. Key
    // position 0 is therefore "Model", and the place of the colon is no longer visible.
    for (const std::string& piece : Split(line, ":")) {
        for (std::string& field : Split(piece, " ")) out.Values.push_back(std::move(field));
    }
    return out;
}

std::shared_ptr<const modeHandler> modeHandlerFactoryImpl::GetModeHandler(Mode mode) const {
    switch (mode) {
        case ModeKeyValue:
            return std::make_shared<ModeKeyValueHandler>();
        case ModeTabular:
            return std::make_shared<ModeTabularHandler>();
        case ModeSeparator:
            return std::make_shared<ModeSeparatorHandler>();
    }
    // Reached by integers cast to Mode; Parse turns the null into its unsupported mode error.
    return nullptr;
}

std::unique_ptr<procReader> procReaderFactoryImpl::GetReader(const Config&,
                                                             std::istream& in) const {
    return std::make_unique<procReaderScanner>(in);
}

std::shared_ptr<Parser> NewParser(ParserDependencies dependencies) {
    return std::make_shared<simpleParser>(std::move(dependencies));
}

std::shared_ptr<Parser> ParserFactoryImpl::GetParser() const {
    return NewParser(
        {std::make_shared<modeHandlerFactoryImpl>(), std::make_shared<procReaderFactoryImpl>()});
}

}  // namespace keelkit::procParser
