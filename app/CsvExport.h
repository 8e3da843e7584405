#pragma once
// Writing a dataset to a CSV file for a spreadsheet: the header line as given, then one line per record
// from the first, each value the field's display text. The file is text in the system's ANSI code page
// (what the code page cannot hold becomes '?'), every line ended by CR LF. A value is enclosed in double
// quotes, its double quotes doubled, when it holds a character of code 1 to 32, a double quote or a
// comma; every other value, full-width blanks included, is written as it is.

#include <string>
#include <vector>

namespace qm
{

class TDataSet;

namespace app
{

std::u16string CsvValue(const std::u16string& aText);
// The values joined by commas and nothing else.
std::u16string CsvLine(const std::vector<std::u16string>& aValues);

// Creates or overwrites aPath with aHeader and a line per record of aFields (their display texts); no
// dataset, or a closed one, gives the header alone. The dataset is left after its last record. A file
// that cannot be created or written raises the platform's error and keeps what was written.
void ExportCsv(TDataSet* aDataSet, const std::u16string& aHeader, const std::vector<std::u16string>& aFields,
               const std::u16string& aPath);

} // namespace app
} // namespace qm
