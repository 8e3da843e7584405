// #TABLES, #FIELDS and #FILES: a row per table, per field of every table and per physical file of
// every table, from the tables' data dictionaries and, for #TABLES, the engine's statistics of the open
// table.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTypes.h"
#include "foundation/qmllLocales.h"
#include "platform/DateTime.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineBaseCursor.h"
#include "server/qmsrServerEngineTable.h"
#include "sql/qmsqlSystemTablesKinds.h"

#include <cstdio>
#include <memory>

namespace qm
{

namespace
{

using TRow = TqmSqlDicTableOf::TRow;
using TRowSink = TqmSqlDicTableOf::TRowSink;

// Returns a string, unlike the helper of the same name in the routine tables, because the callers
// here combine it with other texts before making a Variant. The unnamed namespace keeps the two
// apart.
std::u16string First128(const std::u16string& aText)
{
    return aText.size() > 128 ? aText.substr(0, 128) : aText;
}

// A literal passed here becomes a std::u16string before it reaches Variant, so literals and
// strings end up as the same kind of value.
Variant Text(const std::u16string& aText)
{
    return Variant(aText);
}

// Keeps the low 32 bits, as the qmtWord32 columns are that wide. Values that need 64 bits must not
// go through here.
Variant Word(int64_t aValue)
{
    return Variant(uint32_t(aValue));
}

// The engine names an empty or absent descriptor stands for.
constexpr char16_t cDefaultEngine[] = u"sy3fPpxucqv";

// Derives the type from the prefix of the name alone: "Orders" is a BASE TABLE, "#Orders" is LOCAL
// TEMPORARY and "###Orders" is GLOBAL TEMPORARY.
std::u16string TableType(const std::u16string& aName)
{
    if (aName.empty() || aName[0] != u'#') return u"BASE TABLE";
    // Needs at least one character after the three signs, so the bare name "###" falls through to
    // LOCAL TEMPORARY, as does a name that starts with only two signs.
    if (aName.size() > 3 && aName.compare(0, 3, u"###") == 0) return u"GLOBAL TEMPORARY";
    return u"LOCAL TEMPORARY";
}

// The five comparison flags of a locale, NULL without one.
void AddLocaleFlags(TRow& aRow, TqmLocaleDescriptor* aLocale)
{
    // Both ways out add exactly five values, because the columns that the callers add afterwards
    // depend on the row having the same length.
    if (!aLocale)
    {
        aRow.insert(aRow.end(), 5, Variant::Null());
        return;
    }
    // The order is that of the columns from IGNORE_KANA_TYPE to USE_STRING_SORT, which stand in
    // this sequence in both #TABLES and #FIELDS.
    aRow.push_back(Variant(aLocale->IgnoreKanaType()));
    aRow.push_back(Variant(aLocale->IgnoreNonSpace()));
    aRow.push_back(Variant(aLocale->IgnoreSymbols()));
    aRow.push_back(Variant(aLocale->IgnoreWidth()));
    aRow.push_back(Variant(aLocale->UseStringSort()));
}

// Exponent notation with 15 significant digits, without trailing zeros of the mantissa, an exponent
// sign "+" or leading exponent zeros: 1.5 gives 1.5E0, 100 gives 1E2, 0.001 gives 1E-3.
std::u16string FloatText(double aValue)
{
    char buffer[64];
    // One digit before the point and 14 after it make the 15 significant digits. The result for
    // 1.5 is 1.50000000000000E+00, which the steps below shorten.
    std::snprintf(buffer, sizeof buffer, "%.14E", aValue);
    std::string text = buffer;
    const size_t e = text.find('E');
    // Infinity and NaN are printed without an E and are passed on as they are.
    if (e == std::string::npos) return Utf8ToUtf16(text);
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    // The sign is taken off first so that the zeros behind it can be stripped. A minus is kept
    // apart and put back at the end, a plus is dropped.
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-'))
    {
        if (exponent[0] == '-') sign = "-";
        exponent.erase(0, 1);
    }
    // Stops at the last digit, so an exponent of 00 becomes 0 and is never empty.
    while (exponent.size() > 1 && exponent[0] == '0')
        exponent.erase(0, 1);
    // Zeros go only while a decimal point is present, which protects the digit before it:
    // 1.00000000000000 shrinks to "1." and the loop ends at the point, which the next line
    // removes. The value 0 comes out as 0E0.
    while (!mantissa.empty() && mantissa.back() == '0' && mantissa.find('.') != std::string::npos)
        mantissa.pop_back();
    if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
    return Utf8ToUtf16(mantissa + "E" + sign + exponent);
}

// Puts the text in single quotes and doubles each quote inside it, as an SQL string literal
// requires: it's becomes 'it''s'.
std::u16string Quoted(const std::u16string& aText)
{
    std::u16string quoted = u"'";
    for (char16_t c : aText)
    {
        quoted += c;
        if (c == u'\'') quoted += u'\'';
    }
    return quoted + u"'";
}

// The SQL text of a field's default value; Null without one.
Variant DefaultValueText(TqmFieldDescriptor* aField)
{
    // The descriptor may be of several classes. They are tried in turn with dynamic_cast, and a
    // constant is formatted by the type of the field, not by the type of the stored value.
    TqmBaseDefaultValueDescriptor* descriptor = aField->DefaultValue();
    if (!descriptor) return Variant::Null();
    const TqmFieldType type = aField->FieldType();
    if (auto* constant = dynamic_cast<TqmConstDefaultValueDescriptor*>(descriptor))
    {
        const Variant value = constant->AsVariant();
        // An empty or null constant is returned unchanged, because the conversions below need an
        // actual value.
        if (value.IsEmptyOrNull()) return value;
        switch (type)
        {
        case qmtBoolean:
            return Text(value.AsBoolean() ? u"TRUE" : u"FALSE");
        case qmtChar:
        case qmtWideChar:
        case qmtShortString:
        case qmtNullString:
        case qmtWideString:
            return Text(Quoted(value.AsString()));
        // The integer types are read as 64-bit, which covers the full range of the unsigned 32-bit
        // type as well.
        case qmtByte:
        case qmtWord16:
        case qmtWord32:
        case qmtInt8:
        case qmtInt16:
        case qmtInt32:
        case qmtAutoInc:
        case qmtRecRev:
            return Text(IntToStr(value.AsInt64()));
        case qmtSingle:
        case qmtDouble:
        case qmtExtended:
        case qmtCurrency:
        case qmtBCD:
        case qmtFmtBCD:
            return Text(FloatText(value.AsDouble()));
        // The three date and time types are written as typed literals with their keyword in front:
        // a time of five past eight and a quarter of a second gives TIME'08:05:00.250'.
        case qmtDate:
            return Text(u"DATE'" + FormatDateTime(u"yyyy-mm-dd", value.AsDate()) + u"'");
        case qmtTime:
            return Text(u"TIME'" + FormatDateTime(u"hh:nn:ss.zzz", value.AsDate()) + u"'");
        case qmtDateTime:
            return Text(u"TIMESTAMP'" + FormatDateTime(u"yyyy-mm-dd hh:nn:ss", value.AsDate()) + u"'");
        case qmtGuid:
            return Text(u"GUID'" + value.AsString() + u"'");
        // Field types without a literal form here pass the constant on as it is, not as text.
        default:
            return value;
        }
    }
    // The same descriptor class serves three field types, so the keyword depends on the type; for
    // any other type the result is NULL.
    if (dynamic_cast<TqmCurrentDateTimeDefaultValueDescriptor*>(descriptor))
    {
        if (type == qmtDate) return Text(u"CURRENT_DATE");
        if (type == qmtTime) return Text(u"CURRENT_TIME");
        if (type == qmtDateTime) return Text(u"CURRENT_TIMESTAMP");
        return Variant::Null();
    }
    if (dynamic_cast<TqmAutoGuidDefaultValueDescriptor*>(descriptor)) return Text(u"NEWGUID");
    if (dynamic_cast<TqmEmptyDefaultValueDescriptor*>(descriptor)) return Text(u"EMPTY");
    if (dynamic_cast<TqmCurrentUserDefaultValueDescriptor*>(descriptor)) return Text(u"CURRENT_USER");
    // Reached when a default exists but its class is none of those tested, so the column still
    // differs from the NULL of a field without a default.
    return Text(u"<Unknown>");
}

// The extension is asked of the server engine behind the database's session. If the proxy has no
// server database, or the engine is not a TqmServerEngine, the fixed extension is used.
std::u16string TableExtension(TqmSqlDatabaseProxy* aDataBase)
{
    TqmSqlAbstractDatabase* database = aDataBase->ServerDatabase();
    auto* engine = database ? dynamic_cast<TqmServerEngine*>(database->Session()->ServerEngine()) : nullptr;
    return engine ? engine->TableExtension() : u"qm1";
}

// ---------------------------------------------------------------------------------------------------
// #TABLES

const TqmSqlDicColumn cTablesColumns[] = {
    {u"TABLE_INDEX", qmtWord32, 4},
    {u"TABLE_NAME", qmtWideString, 128},
    {u"RECORD_LENGTH", qmtWord32, 4},
    {u"FILES", qmtWord32, 4},
    {u"COLUMNS", qmtWord32, 4},
    {u"INDICES", qmtWord32, 4},
    {u"ENCRYPTION_ENGINE", qmtWideString, 128},
    {u"STREAM_ENGINE", qmtWideString, 128},
    {u"AUTOINC_ENGINE", qmtWideString, 128},
    {u"RECORD_ENGINE", qmtWideString, 128},
    {u"INDEX_ENGINE", qmtWideString, 128},
    {u"TABLE_DESCRIPTION", qmtWideString, 128},
    {u"TABLE_SCHEMA", qmtWideString, 128},
    {u"TABLE_TYPE", qmtWideString, 20},
    {u"IS_INSERTABLE_INTO", qmtWideString, 5},
    {u"COMMIT_ACTION", qmtWideString, 10},
    {u"BLOCK_SIZE", qmtWord32, 4},
    {u"INITIAL_SIZE", qmtWord32, 4},
    {u"GROW_SIZE", qmtWord32, 4},
    {u"DEFAULT_LOCALE", qmtWord32, 4},
    {u"DEFAULT_COLLATION", qmtWideString, 128},
    {u"DEFAULT_CODEPAGE", qmtWord32, 4},
    {u"DEFAULT_CHARACTERSET", qmtWideString, 128},
    {u"AUTOINC_STARTING_VALUE", qmtWord32, 4},
    {u"AUTOINC_INCREMENT_VALUE", qmtWord32, 4},
    {u"IGNORE_KANA_TYPE", qmtBoolean, 1},
    {u"IGNORE_NONSPACE", qmtBoolean, 1},
    {u"IGNORE_SYMBOLS", qmtBoolean, 1},
    {u"IGNORE_WIDTH", qmtBoolean, 1},
    {u"USE_STRING_SORT", qmtBoolean, 1},
    {u"RECORD_COUNT", qmtWord32, 4},
    {u"USED_BLOCKS", qmtWord32, 4},
    {u"AVAILABLE_BLOCKS", qmtWord32, 4},
    {u"PHYSICAL_FILE_NAME", qmtWideString, 270},
    // 64-bit: its size is 8.
    {u"FILE_SIZE", qmtInt64, 8},
    {u"OPEN_CURSORS", qmtWord32, 4},
    {u"OPEN_BY_DATABASES_COUNT", qmtWord32, 4},
    {u"OPEN_BY_SESSIONS_COUNT", qmtWord32, 4},
    {u"NAMED_STREAM_COUNT", qmtWord32, 4},
    {u"FILE_VERSION", qmtWord32, 4},
    {u"HEADER_SIGNATURE", qmtWideString, 4},
};

// Produces one row per entry of the table list, always with all 41 values. Values come from the
// dictionary first and from the opened table last, and whatever is absent is filled with NULL, 0
// or a default name so that the positions stay in step with the column array.
void ProduceTables(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    TqmSqlDatabaseProxy* proxy = aTable.Database();
    TqmSqlAbstractDatabase* database = proxy->ServerDatabase();
    for (const TqmSqlDicTableOf::TTableEntry& entry : aTable.TableList())
    {
        TRow row{Word(entry.Position), Text(entry.Name)};
        TqmDataDictionary* dictionary = aTable.Dictionary(entry.Name);
        // The table stays listed although its dictionary is not available. Resizing to the size of
        // the column array keeps this row right when columns are added.
        if (!dictionary)
        {
            row.resize(std::size(cTablesColumns), Variant::Null());
            aSink(row);
            continue;
        }
        // The statistics and the exact record count of the open table; 0 when it cannot be opened.
        TqmServerTableStats stats;
        // Declared outside the if, so that the row below can be built the same way whether or not
        // the table could be opened.
        uint32_t recordCount = 0;
        TqmAbstractCursor* cursor = nullptr;
        // Opens the table read-only and shared, and a result of 0 means success. The cursor lives
        // only for this block, but it is open while the statistics are taken.
        if (database && database->CursorOpen(cursor, entry.Name, u"", omReadOnly, smShared, 0, false) == 0)
        {
            // A cursor that is not a server cursor has no statistics to give; stats then keeps its
            // initial values while the record count is still read.
            if (auto* server = dynamic_cast<TqmServerBaseCursor*>(cursor)) stats = server->sbcGetStats();
            // A failed count is set back to 0, so whatever the call left in the variable does not
            // reach the row.
            if (cursor->GetRecordCount(recordCount, false) != 0) recordCount = 0;
            // Frees the cursor before the row is built; from here on only the copied statistics
            // and the count are used.
            qmFree(cursor);
        }
        TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
        TqmFilesDescriptor* files = dictionary->FilesDescriptor();
        TqmMainIndicesDescriptor* indexes = dictionary->IndicesDescriptor();
        // The first file stands for the whole table: the description and the block, initial and
        // grow sizes are taken from it, and they are NULL if there is no file.
        TqmFileDescriptor* file0 = files && files->FileCount() > 0 ? files->FileDescriptor(0) : nullptr;
        TqmBaseAutoIncDescriptor* autoInc = dictionary->AutoIncDescriptor();
        TqmLocaleDescriptor* locale = dictionary->LocaleDescriptor();
        row.push_back(Word(fields->RecordLength()));
        row.push_back(Word(files ? files->FileCount() : 0));
        row.push_back(Word(fields->FieldCount()));
        row.push_back(Word(indexes ? indexes->IndexCount() : 0));
        row.push_back(Text(First128(dictionary->EncryptionEngine)));
        // A table without a stream descriptor shows the default engine name. The record and index
        // engines below do likewise, while a missing auto-increment engine is shown as NULL, since
        // such a table has none.
        row.push_back(Text(dictionary->StreamDescriptor()
                               ? First128(dictionary->StreamDescriptor()->StreamEngine())
                               : cDefaultEngine));
        row.push_back(autoInc ? Text(First128(autoInc->AutoIncEngine())) : Variant::Null());
        std::u16string recordEngine = dictionary->RecordDescriptor()
                                          ? First128(dictionary->RecordDescriptor()->RecordEngine())
                                          : cDefaultEngine;
        // The default record engine is shown as Static, whether the name came from the descriptor
        // or from the fallback above. The comparison is made after the cut to 128 units, which
        // does not touch so short a name.
        if (recordEngine == cDefaultEngine) recordEngine = u"Static";
        row.push_back(Text(recordEngine));
        row.push_back(Text(indexes ? First128(indexes->IndicesEngine()) : cDefaultEngine));
        row.push_back(file0 ? Text(First128(file0->Desc())) : Variant::Null());
        row.push_back(Text(proxy->AliasName()));
        row.push_back(Text(TableType(entry.Name)));
        // A constant, not derived from the table; it is written for each table that has a
        // dictionary.
        row.push_back(Text(u"YES"));
        // Only names that start with # have a commit action; for a base table it is NULL.
        row.push_back(!entry.Name.empty() && entry.Name[0] == u'#' ? Text(u"PRESERVE") : Variant::Null());
        row.push_back(file0 ? Word(file0->BlockSizeBytes()) : Variant::Null());
        // The descriptor counts in blocks and the column in bytes: 4 blocks of 65536 bytes give
        // 262144. The cast makes the product 64 bits wide before Word reduces it to 32.
        row.push_back(file0 ? Word(int64_t(file0->InitialSize()) * file0->BlockSizeBytes())
                            : Variant::Null());
        row.push_back(file0 ? Word(int64_t(file0->GrowSize()) * file0->BlockSizeBytes()) : Variant::Null());
        // Without a locale the numbers are 0 and the names read <Default>, whereas the five
        // comparison flags further down are NULL.
        row.push_back(Word(locale ? locale->Locale() : 0));
        row.push_back(Text(locale ? qmLocaleName(locale->Locale()) : u"<Default>"));
        row.push_back(Word(locale ? locale->StorageCodepage() : 0));
        row.push_back(Text(locale ? qmCodePageName(locale->StorageCodepage()) : u"<Default>"));
        // The cast gives null both for a plain auto-increment descriptor and for a missing one, so
        // the other branch has to tell these two apart.
        if (auto* advanced = dynamic_cast<TqmAdvAutoIncDescriptor*>(autoInc))
        {
            row.push_back(Word(int64_t(advanced->InitialValue())));
            row.push_back(Word(int64_t(advanced->Step())));
        }
        else
        {
            // A plain auto-increment has no start or step of its own to ask for, so both are given
            // as 1; without any auto-increment both are NULL.
            row.push_back(autoInc ? Word(1) : Variant::Null());
            row.push_back(autoInc ? Word(1) : Variant::Null());
        }
        AddLocaleFlags(row, locale);
        row.push_back(Word(recordCount));
        row.push_back(Word(stats.UsedBlocks));
        row.push_back(Word(stats.AvailableBlocks));
        row.push_back(Text(stats.FileName));
        // Goes in without Word, which would cut the size of a file of 4 GB or more to 32 bits.
        row.push_back(Variant(stats.FileSize));
        row.push_back(Word(stats.Cursors));
        row.push_back(Word(stats.Databases));
        row.push_back(Word(stats.Sessions));
        row.push_back(Word(stats.NamedStreams));
        row.push_back(Word(stats.FormatVersion));
        // Turns the 32-bit signature into up to four characters, lowest byte first: 0x44434241
        // gives ABCD.
        std::u16string signature;
        for (int i = 0; i < 4; ++i)
        {
            const char c = char((stats.HeaderSignature >> (8 * i)) & 0xFF);
            // A zero byte ends the text, so 0x00004241 gives AB, and the signature 0 of a table
            // that was not opened gives an empty text.
            if (c == 0) break;
            // The step through uint8_t keeps a byte above 0x7F from being sign-extended where char
            // is signed: 0xE9 becomes U+00E9 and not U+FFE9.
            signature += char16_t(uint8_t(c));
        }
        row.push_back(Text(signature));
        aSink(row);
    }
}

// ---------------------------------------------------------------------------------------------------
// #FIELDS

const TqmSqlDicColumn cFieldsColumns[] = {
    {u"TABLE_INDEX", qmtWord32, 4},
    {u"TABLE_NAME", qmtWideString, 128},
    {u"FIELD_INDEX", qmtWord32, 4},
    {u"FIELD_NAME", qmtWideString, 128},
    {u"FIELD_TYPE_SQL", qmtWideString, 64},
    {u"FIELD_TYPE_QUMRA", qmtWideString, 64},
    {u"FIELD_LENGTH", qmtWord32, 4},
    {u"FIELD_UNITS", qmtWord32, 4},
    {u"FIELD_DECIMALS", qmtWord32, 4},
    {u"FIELD_OFFSET", qmtWord32, 4},
    {u"FIELD_REQUIRED", qmtBoolean, 1},
    {u"FIELD_DESC", qmtWideString, 128},
    {u"FIELD_HASDEFAULT", qmtBoolean, 1},
    {u"FIELD_LOCALE", qmtWord32, 4},
    {u"FIELD_COLLATION", qmtWideString, 128},
    {u"FIELD_CODEPAGE", qmtWord32, 4},
    {u"FIELD_CHARACTERSET", qmtWideString, 128},
    {u"FIELD_DATABASEALIAS", qmtWideString, 128},
    {u"FIELD_DEFAULTVALUE", qmtWideString, 128},
    {u"IGNORE_KANA_TYPE", qmtBoolean, 1},
    {u"IGNORE_NONSPACE", qmtBoolean, 1},
    {u"IGNORE_SYMBOLS", qmtBoolean, 1},
    {u"IGNORE_WIDTH", qmtBoolean, 1},
    {u"USE_STRING_SORT", qmtBoolean, 1},
    {u"LOCALE_DEFINED_AT", qmtWideString, 6},
};

// Works from the dictionaries alone and opens no cursor. The field index starts again at 0 for
// each table.
void ProduceFields(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    // Read once ahead of the loops, as the alias is the same for all rows.
    const std::u16string alias = aTable.Database()->AliasName();
    for (const TqmSqlDicTableOf::TTableEntry& entry : aTable.TableList())
    {
        TqmDataDictionary* dictionary = aTable.Dictionary(entry.Name);
        if (!dictionary) continue;
        TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
        for (int32_t i = 0; i < fields->FieldCount(); ++i)
        {
            TqmFieldDescriptor* field = fields->FieldDescriptor(i);
            const auto& names = qmFieldTypeSqlNames[field->FieldType()];
            // The same rule as SqlTypeName in the routine tables, so a field and a parameter of
            // the same type and decimals are shown under the same SQL name.
            const bool varying = field->DecPl() == 0 &&
                                 (field->FieldType() == qmtShortString ||
                                  field->FieldType() == qmtNullString || field->FieldType() == qmtWideString);
            // This is the locale in effect for the field, which need not be its own; the last
            // column tells where it was defined.
            TqmLocaleDescriptor* locale = field->UsedLocaleDescriptor();
            // The first 19 values in column order. Five locale flags and the place of definition
            // follow, which makes the 25 columns.
            TRow row{Word(entry.Position),
                     Text(entry.Name),
                     Word(i),
                     Text(field->Name()),
                     Text(std::u16string(varying ? names[2] : names[1])),
                     Text(std::u16string(names[0])),
                     Word(field->Length()),
                     Word(field->Units()),
                     Word(field->DecPl()),
                     Word(field->Offset()),
                     Variant(field->Required()),
                     Text(First128(field->Desc())),
                     Variant(field->DefaultValue() != nullptr),
                     Word(locale ? locale->Locale() : 0),
                     Text(locale ? qmLocaleName(locale->Locale()) : u"<Default>"),
                     Word(locale ? locale->StorageCodepage() : 0),
                     Text(locale ? qmCodePageName(locale->StorageCodepage()) : u"<Default>"),
                     Text(alias),
                     DefaultValueText(field)};
            AddLocaleFlags(row, locale);
            // Asks for the field's own descriptor and not the one in effect: COLUMN if the field
            // has one, otherwise TABLE. TABLE also appears when no locale is in effect at all and
            // the names read <Default>.
            row.push_back(Text(field->LocaleDescriptor() ? u"COLUMN" : u"TABLE"));
            aSink(row);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// #FILES

const TqmSqlDicColumn cFilesColumns[] = {
    {u"TABLE_INDEX", qmtWord32, 4},        {u"TABLE_NAME", qmtWideString, 128}, {u"FILE_INDEX", qmtWord32, 4},
    {u"FILE_EXTENSION", qmtWideString, 3}, {u"FILE_BLOCKSIZE", qmtWord32, 4},
};

// Lists the files recorded in the dictionary and does not look at the disk, so the names and sizes
// of the actual files play no part.
void ProduceFiles(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    // Depends on the engine and not on the table, so one call before the loop is enough.
    const std::u16string extension = TableExtension(aTable.Database());
    for (const TqmSqlDicTableOf::TTableEntry& entry : aTable.TableList())
    {
        TqmDataDictionary* dictionary = aTable.Dictionary(entry.Name);
        TqmFilesDescriptor* files = dictionary ? dictionary->FilesDescriptor() : nullptr;
        // Covers both a missing dictionary and a dictionary without a files descriptor; either way
        // the table has no rows here.
        if (!files) continue;
        for (int32_t i = 0; i < files->FileCount(); ++i)
        {
            TqmFileDescriptor* file = files->FileDescriptor(i);
            // File 0 takes the engine's extension in place of the one in its descriptor; files
            // from 1 on use their own.
            aSink({Word(entry.Position), Text(entry.Name), Word(i),
                   Text(i == 0 ? extension : file->Extension()), Word(file->BlockSizeBytes())});
        }
    }
}

} // namespace

// The one factory of the three whose producer opens the tables, because it needs statistics that
// the dictionaries do not hold.
TqmSqlDicTable* qmCreateDicTableTables(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                       const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cTablesColumns, ProduceTables, false);
}

// Passes true for aStructural, as #FILES does and #TABLES does not: its rows are drawn only from
// the dictionaries and the alias, with no statistics of open tables among them.
TqmSqlDicTable* qmCreateDicTableFields(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                       const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cFieldsColumns, ProduceFields, true);
}

// The column array and ProduceFiles agree on five values per row; a column added to one has to be
// added to the other at the same position.
TqmSqlDicTable* qmCreateDicTableFiles(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                      const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cFilesColumns, ProduceFiles, true);
}

} // namespace qm
