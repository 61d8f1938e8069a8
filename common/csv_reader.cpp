#include "common/csv_reader.h"

#include <new>

CsvReader::CsvReader(char quote, int mode, char field_separator, char line_separator)
    : quote_(quote),
      field_separator_(field_separator),
      line_separator_(line_separator),
      mode_(mode) {}

bool CsvReader::Open(std::string_view text) {
  if (text.empty()) return false;
  text_.assign(text);
  pos_ = 0;
  at_end_ = false;
  rows_read_ = 0;
  SkipRows();
  return true;
}

void CsvReader::SkipRows() {
  std::vector<std::string> row;
  while (rows_read_ < header_rows_ && !at_end_) ReadRow(row);
  rows_read_ = 0;
}

// Like getline: a separator at the very end leaves one more, empty, line.
bool CsvReader::ReadLine(std::string& line) {
  line.clear();
  if (at_end_) return false;
  const size_t sep = text_.find(line_separator_, pos_);
  const size_t end = sep == std::string::npos ? text_.size() : sep;
  line.assign(text_, pos_, end - pos_);
  if (sep == std::string::npos) {
    pos_ = text_.size();
    at_end_ = true;
  } else {
    pos_ = sep + 1;
  }
  return true;
}

std::vector<std::string>& CsvReader::ReadRow(std::vector<std::string>& row) {
  row.clear();
  try {
    std::string line;
    if (ReadLine(line)) {
      if (mode_ == kPlain) {
        SplitPlain(line, row);
      } else if (mode_ == kQuoted) {
        line.push_back('\n');  // this mode keeps the closing line feed in some fields
        SplitQuoted(line, row);
      } else {
        SplitCsv(line, row);
      }
    }
  } catch (const std::bad_alloc&) {
    row.clear();  // the line is skipped
  }
  ++rows_read_;
  return row;
}

void CsvReader::SplitPlain(std::string_view line, std::vector<std::string>& row) const {
  size_t from = 0;
  for (;;) {
    const size_t sep = line.find(field_separator_, from);
    if (sep == std::string_view::npos) {
      row.emplace_back(line.substr(from));
      return;
    }
    row.emplace_back(line.substr(from, sep - from));
    from = sep + 1;
  }
}

void CsvReader::SplitQuoted(std::string_view buf, std::vector<std::string>& row) const {
  auto find_quote = [&](size_t from) {
    for (size_t j = from; j < buf.size(); ++j)
      if (buf[j] == quote_ && (j == 0 || buf[j - 1] != escape_)) return j;
    return std::string_view::npos;
  };
  size_t open = find_quote(0);
  if (open == std::string_view::npos) {
    row.emplace_back(buf);
    return;
  }
  while (open != std::string_view::npos) {
    const size_t close = find_quote(open + 1);
    if (close == std::string_view::npos) {
      row.emplace_back(buf.substr(open + 1));
      return;
    }
    row.emplace_back(buf.substr(open + 1, close - open - 1));
    open = find_quote(close + 1);
  }
}

// Separators inside quotes are text. A field written in quotes loses them,
// and inside any field a doubled quote stands for one quote.
void CsvReader::SplitCsv(std::string_view line, std::vector<std::string>& row) const {
  auto finish = [&](std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == quote_ && raw.back() == quote_)
      raw = raw.substr(1, raw.size() - 2);
    std::string field;
    field.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      field.push_back(raw[i]);
      if (raw[i] == quote_ && i + 1 < raw.size() && raw[i + 1] == quote_) ++i;
    }
    row.push_back(std::move(field));
  };
  bool in_quotes = false;
  size_t from = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == quote_) {
      in_quotes = !in_quotes;
    } else if (line[i] == field_separator_ && !in_quotes) {
      finish(line.substr(from, i - from));
      from = i + 1;
    }
  }
  finish(line.substr(from));  // a line ending inside quotes closes its field here
}
