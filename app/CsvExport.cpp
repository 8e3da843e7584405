/*
 * Writes a dataset's records as comma-separated text to a newly created file. ExportCsv walks the
 * records, CsvLine joins the display texts of one record and CsvValue quotes those that need it.
 * Finished lines are converted to bytes and collected in a buffer that is written out piece by
 * piece.
 */
#include "app/CsvExport.h"

#include "client/dataset/DataSet.h"
#include "client/dataset/Field.h"
#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "client/qmdbUtils.h"

#include <algorithm>

namespace qm::app
{

std::u16string CsvValue(const std::u16string& aText)
{
    const bool quoted = std::any_of(aText.begin(), aText.end(),
                                    [](char16_t c) { return (c >= 1 && c <= 32) || c == u'"' || c == u','; });
    if (!quoted) return aText;
    std::u16string value = u"\"";
    for (char16_t c : aText)
    {
        value += c;
        if (c == u'"') value += c;
    }
    return value + u"\"";
}

std::u16string CsvLine(const std::vector<std::u16string>& aValues)
{
    std::u16string line;
    for (size_t i = 0; i < aValues.size(); ++i)
    {
        if (i > 0) line += u',';
        line += CsvValue(aValues[i]);
    }
    return line;
}

void ExportCsv(TDataSet* aDataSet, const std::u16string& aHeader, const std::vector<std::u16string>& aFields,
               const std::u16string& aPath)
{
    // A closed dataset is treated like a missing one from here on, so both give a file with just
    // the header.
    if (aDataSet && !aDataSet->Active()) aDataSet = nullptr;
    std::vector<TField*> fields;
    // Looked up before the file is created, so a lookup that throws leaves an existing file as it
    // was.
    if (aDataSet)
        for (const std::u16string& name : aFields)
            fields.push_back(aDataSet->FieldByName(name));
    std::unique_ptr<File> file = DefaultFileSystem().Open(aPath, FileAccess::Write, FileShare::ShareRead,
                                                          FileDisposition::CreateAlways);
    // Written in pieces, so a failure keeps what came before it.
    constexpr size_t cPiece = 64 * 1024;
    std::string pending;
    uint64_t offset = 0;
    auto flush = [&]
    {
        file->WriteAt(offset, pending.data(), pending.size());
        offset += pending.size();
        pending.clear();
    };
    auto write = [&](const std::u16string& aLine)
    {
        // Counted after conversion, so the limit is in bytes; a piece can exceed 64 KB by part of
        // its last line.
        pending += UnicodeToAnsi(aLine + u"\r\n");
        if (pending.size() >= cPiece) flush();
    };
    write(aHeader);
    if (aDataSet)
    {
        // The controls see the walk's end only: the dataset after its last record.
        aDataSet->DisableControls();
        // Enables the controls again also when reading or writing throws.
        TqmScopeExit enable([aDataSet] { aDataSet->EnableControls(); });
        std::vector<std::u16string> values(fields.size());
        for (aDataSet->First(); !aDataSet->Eof(); aDataSet->Next())
        {
            for (size_t i = 0; i < fields.size(); ++i)
                values[i] = fields[i]->DisplayText();
            write(CsvLine(values));
        }
    }
    // Writes the last piece, which is below the limit and would otherwise be lost.
    flush();
    file->Close();
}

} // namespace qm::app
