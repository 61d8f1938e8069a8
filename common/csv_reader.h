// Splits the delimited records that restore providers print into rows of
// fields, one line at a time.
#pragma once
#include <string>
#include <string_view>
#include <vector>

class CsvReader {
 public:
  // Splitting modes. Any value other than 1 and 2 is mode 3.
  static constexpr int kPlain = 1;   // separators only; quotes mean nothing
  static constexpr int kQuoted = 2;  // fields are the texts between quote pairs
  static constexpr int kCsv = 3;     // comma-separated with optional quotes

  explicit CsvReader(char quote = '"', int mode = kCsv, char field_separator = ',',
                     char line_separator = '\n');

  // False for an empty text. Otherwise reads from the start of the text,
  // past the header rows.
  bool Open(std::string_view text);

  // Rows that Open skips; a negative number counts as its absolute value.
  void SetHeaderRows(int n) { header_rows_ = n < 0 ? -n : n; }

  // Reads and drops rows until the header rows are passed or the text ends;
  // then the count of rows read starts again from 0.
  void SkipRows();

  // Clears row and fills it from the next line. Read while !AtEnd(): a text
  // whose last line ends with the separator yields one more row holding a
  // single empty field. At the end the row gets no field.
  std::vector<std::string>& ReadRow(std::vector<std::string>& row);

  bool AtEnd() const { return at_end_; }
  int rows_read() const { return rows_read_; }

 private:
  bool ReadLine(std::string& line);
  void SplitPlain(std::string_view line, std::vector<std::string>& row) const;
  void SplitQuoted(std::string_view buffer, std::vector<std::string>& row) const;
  void SplitCsv(std::string_view line, std::vector<std::string>& row) const;

  std::string text_;
  size_t pos_ = 0;
  bool at_end_ = true;  // nothing opened yet reads as ended
  char quote_;
  char escape_ = '\\';  // mode 2 only
  char field_separator_;
  char line_separator_;
  int header_rows_ = 0;
  int rows_read_ = 0;
  int mode_;
};
