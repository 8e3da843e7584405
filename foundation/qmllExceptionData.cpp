/*
 * Keeps a tree of named, typed values that describes the circumstances of an exception, and turns
 * it into readable lines or into Base64 text and back. Containers own their children through
 * counted references, while children point back to their parent without counting. Encoding writes
 * the identifier EDV, a version and then each value as kind, name and payload; CreateFromReader
 * reads the same sequence and rebuilds the tree. A static object installs the container and
 * decoding functions as hooks, through which the exception class creates and decodes such trees
 * without depending on this code.
 */
#include "foundation/qmllExceptionData.h"

#include "foundation/qmllBase64.h"
#include "foundation/qmllException.h"
#include "foundation/qmllStreams.h"
#include "platform/Format.h"

#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>

namespace qm
{

namespace
{

// Containers nest at most this deep in a decoded text.
constexpr int cMaxDecodeDepth = 256;

class TqmExceptionDataContainer;

// The unit's own view of a value: streaming, dumping and the parent link.
class IqmExceptionDataValueInternal : public virtual IqmExceptionDataValue
{
  public:
    virtual void WriteTo(TqmWriter& aWriter) = 0;
    virtual void Dump(TStringList& aLines, int aDepth) = 0;
    virtual TqmExceptionDataContainer* Parent() = 0;

  protected:
    ~IqmExceptionDataValueInternal() = default;
};

class IqmExceptionDataContainerInternal : public virtual IqmExceptionDataContainer
{
  public:
    virtual const void* GetForObject() = 0;
    virtual void SetForObject(const void* aObject) = 0;

  protected:
    ~IqmExceptionDataContainerInternal() = default;
};

std::u16string Indent(int aDepth)
{
    return std::u16string(size_t(2 * aDepth), u' ');
}

// Being noreturn, this lets the default AsVariant and AsContainer consist of this call alone,
// without a return statement.
[[noreturn]] void Unsupported(const char16_t* aMessage)
{
    throw EqmBaseException(12289, aMessage);
}

// The platform's text form of an object: its class name.
std::u16string ClassNameOf(const TqmObject& aObject)
{
    // typeid on a reference to a polymorphic object gives its dynamic type, so a derived class is
    // named and not TqmObject. The demangled name is allocated with malloc and must be released
    // with free, which accepts null. If demangling fails, the mangled name is used. Namespaces are
    // cut off: "a::B" becomes "B".
    const char* mangled = typeid(aObject).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    size_t colon = name.rfind("::");
    if (colon != std::string::npos) name.erase(0, colon + 2);
    return std::u16string(name.begin(), name.end());
}

// The cast to void pointer yields the address of the most derived object. Two pointers to the same
// object through different bases may differ, but they compare equal after this cast. A null
// pointer stays null.
const void* Identity(const TqmObject* aObject)
{
    return dynamic_cast<const void*>(aObject);
}

// ---------------------------------------------------------------------------------------------------

class TqmExceptionDataBaseValue : public TqmInterfacedObject, public virtual IqmExceptionDataValueInternal
{
  public:
    TqmExceptionDataBaseValue(std::u16string_view aName, TqmExceptionDataContainer* aParent)
        : beName(aName), beParent(aParent)
    {
    }

    std::u16string GetName() override { return beName; }
    // The typed getters convert through AsVariant, so a value class needs to override only that
    // and the getters it answers directly. A class that leaves AsVariant alone, such as the
    // container, raises error 12289 from each of these.
    std::u16string AsString() override { return AsVariant().AsString(); }
    int64_t AsInteger() override { return AsVariant().AsInt64(); }
    bool AsBoolean() override { return AsVariant().AsBoolean(); }
    double AsFloat() override { return AsVariant().AsDouble(); }
    Variant AsVariant() override { Unsupported(SqmAsVariantNotSupported); }
    TqmIntf<IqmExceptionDataContainer> AsContainer() override { Unsupported(SqmAsContainerNotSupported); }

    std::u16string ToEncodedText(int32_t aVersion) override
    {
        TqmAnsiStringStream stream;
        {
            // The writer buffers its output, so it is flushed, and its scope closed, before the
            // stream is read. Base64 is plain ASCII, which makes the widening to UTF-16 below
            // lossless.
            TqmWriter writer(stream);
            writer.WriteIdent(u"EDV");
            writer.WriteInteger(aVersion);
            WriteTo(writer);
            writer.FlushBuffer();
        }
        std::string text = StrToBase64(stream.DataString());
        return std::u16string(text.begin(), text.end());
    }

    std::u16string ToString() override
    {
        TStringList lines;
        Dump(lines, 0);
        return lines.Text();
    }

    // The order of kind, name and payload is the stored format. CreateFromReader reads the same
    // order, so a change here needs the matching change there.
    void WriteTo(TqmWriter& aWriter) override
    {
        aWriter.WriteInteger(GetKind());
        aWriter.WriteString(beName);
        WritePayload(aWriter);
    }

    TqmExceptionDataContainer* Parent() override { return beParent; }

  protected:
    // Writes just the value's own data; WriteTo has already written kind and name. What is written
    // here must be what the branch for this kind in CreateFromReader reads.
    virtual void WritePayload(TqmWriter& aWriter) = 0;
    // The line of a value: indentation, name, ": ", text.
    void DumpLine(TStringList& aLines, int aDepth, std::u16string_view aText)
    {
        aLines.Add(Indent(aDepth) + beName + u": " + std::u16string(aText));
    }

    std::u16string beName;
    // A counted link would form a cycle with the parent's dcValues, and neither object would be
    // freed. In return, the pointer is valid only while the parent lives.
    TqmExceptionDataContainer* beParent; // not counted
};

class TqmExceptionDataStringValue final : public TqmExceptionDataBaseValue
{
  public:
    TqmExceptionDataStringValue(std::u16string_view aName, std::u16string_view aValue,
                                TqmExceptionDataContainer* aParent)
        : TqmExceptionDataBaseValue(aName, aParent), svValue(aValue)
    {
    }
    int32_t GetKind() override { return edkString; }
    std::u16string AsString() override { return svValue; }
    Variant AsVariant() override { return Variant(svValue); }
    void Dump(TStringList& aLines, int aDepth) override
    {
        // Text of several lines is put below the name, one level deeper, so that the tree stays
        // readable. At depth 1, a value SQL with two lines gives "  SQL:" followed by both lines
        // indented by four spaces. An empty value gives no lines and falls back to svValue.
        TStringList split;
        split.SetText(svValue);
        if (split.Count() <= 1)
        {
            DumpLine(aLines, aDepth, split.Count() == 1 ? split.Get(0) : svValue);
            return;
        }
        aLines.Add(Indent(aDepth) + beName + u":");
        for (int i = 0; i < split.Count(); ++i)
            aLines.Add(Indent(aDepth + 1) + split.Get(i));
    }

  protected:
    void WritePayload(TqmWriter& aWriter) override { aWriter.WriteString(svValue); }

  private:
    std::u16string svValue;
};

class TqmExceptionDataIntegerValue final : public TqmExceptionDataBaseValue
{
  public:
    TqmExceptionDataIntegerValue(std::u16string_view aName, int64_t aValue,
                                 TqmExceptionDataContainer* aParent)
        : TqmExceptionDataBaseValue(aName, aParent), ivValue(aValue)
    {
    }
    int32_t GetKind() override { return edkInteger; }
    int64_t AsInteger() override { return ivValue; }
    Variant AsVariant() override { return Variant(ivValue); }
    // "255 ($000000FF)"; with high bits "-1 ($FFFFFFFFFFFFFFFF, -1:4294967295)".
    std::u16string AsString() override
    {
        // The two halves are shown as signed high and unsigned low part. 4294967297 has 1 in both
        // and gives "4294967297 ($0000000100000001, 1:1)".
        uint64_t bits = uint64_t(ivValue);
        uint32_t high = uint32_t(bits >> 32), low = uint32_t(bits);
        std::u16string r = IntToStr(ivValue) + u" ($";
        if (high != 0)
            r += IntToHex(bits, 16) + u", " + IntToStr(int32_t(high)) + u":" + UIntToStr(low);
        else
            r += IntToHex(low, 8);
        return r + u")";
    }
    void Dump(TStringList& aLines, int aDepth) override { DumpLine(aLines, aDepth, AsString()); }

  protected:
    void WritePayload(TqmWriter& aWriter) override { aWriter.WriteInteger(ivValue); }

  private:
    int64_t ivValue;
};

class TqmExceptionDataBooleanValue final : public TqmExceptionDataBaseValue
{
  public:
    TqmExceptionDataBooleanValue(std::u16string_view aName, bool aValue, TqmExceptionDataContainer* aParent)
        : TqmExceptionDataBaseValue(aName, aParent), bvValue(aValue)
    {
    }
    int32_t GetKind() override { return edkBoolean; }
    bool AsBoolean() override { return bvValue; }
    Variant AsVariant() override { return Variant(bvValue); }
    void Dump(TStringList& aLines, int aDepth) override
    {
        DumpLine(aLines, aDepth, bvValue ? u"True" : u"False");
    }

  protected:
    void WritePayload(TqmWriter& aWriter) override { aWriter.WriteBoolean(bvValue); }

  private:
    bool bvValue;
};

class TqmExceptionDataFloatValue final : public TqmExceptionDataBaseValue
{
  public:
    TqmExceptionDataFloatValue(std::u16string_view aName, double aValue, TqmExceptionDataContainer* aParent)
        : TqmExceptionDataBaseValue(aName, aParent), fvValue(aValue)
    {
    }
    int32_t GetKind() override { return edkFloat; }
    double AsFloat() override { return fvValue; }
    Variant AsVariant() override { return Variant(fvValue); }
    void Dump(TStringList& aLines, int aDepth) override { DumpLine(aLines, aDepth, FloatToStr(fvValue)); }

  protected:
    void WritePayload(TqmWriter& aWriter) override { aWriter.WriteFloat(fvValue); }

  private:
    double fvValue;
};

class TqmExceptionDataVariantValue final : public TqmExceptionDataBaseValue
{
  public:
    TqmExceptionDataVariantValue(std::u16string_view aName, const Variant& aValue,
                                 TqmExceptionDataContainer* aParent)
        : TqmExceptionDataBaseValue(aName, aParent), vvValue(aValue)
    {
    }
    int32_t GetKind() override { return edkVariant; }
    Variant AsVariant() override { return vvValue; }
    void Dump(TStringList& aLines, int aDepth) override
    {
        std::u16string text;
        TVarType type = vvValue.VarType();
        if (type == varNull)
            text = u"NULL";
        else if (type == varEmpty)
            text = u"EMPTY";
        else
        {
            // The conversion to text can raise for some variants. The error text then takes the
            // place of the value, so one value that cannot be converted does not stop the dump of
            // the whole tree.
            try
            {
                text = vvValue.AsString();
                if (type == varOleStr || type == varString)
                {
                    std::u16string quoted = u"'";
                    // Quotes inside are doubled so that the end of the string stays recognizable:
                    // O'Neil is shown as 'O''Neil'.
                    for (char16_t c : text)
                    {
                        quoted += c;
                        if (c == u'\'') quoted += c;
                    }
                    text = quoted + u"'";
                }
            }
            catch (const Exception& e)
            {
                text = u"[Error: " + e.Message() + u"]";
            }
        }
        DumpLine(aLines, aDepth, text);
    }

  protected:
    void WritePayload(TqmWriter& aWriter) override { aWriter.WriteVariant(vvValue); }

  private:
    Variant vvValue;
};

class TqmExceptionDataContainer final : public TqmExceptionDataBaseValue,
                                        public IqmExceptionDataContainerInternal
{
  public:
    TqmExceptionDataContainer(std::u16string_view aName, TqmExceptionDataContainer* aParent)
        : TqmExceptionDataBaseValue(aName, aParent)
    {
    }

    int32_t GetKind() override { return edkContainer; }
    TqmIntf<IqmExceptionDataContainer> AsContainer() override
    {
        return TqmIntf<IqmExceptionDataContainer>(this);
    }

    void AddString(std::u16string_view aName, std::u16string_view aValue) override
    {
        Add(qmNew<TqmExceptionDataStringValue>(aName, aValue, this));
    }
    void AddInteger(std::u16string_view aName, int64_t aValue) override
    {
        Add(qmNew<TqmExceptionDataIntegerValue>(aName, aValue, this));
    }
    void AddBoolean(std::u16string_view aName, bool aValue) override
    {
        Add(qmNew<TqmExceptionDataBooleanValue>(aName, aValue, this));
    }
    void AddFloat(std::u16string_view aName, double aValue) override
    {
        Add(qmNew<TqmExceptionDataFloatValue>(aName, aValue, this));
    }
    void AddVariant(std::u16string_view aName, const Variant& aValue) override
    {
        Add(qmNew<TqmExceptionDataVariantValue>(aName, aValue, this));
    }
    // Stored as an integer value, so a dump shows it in decimal and hexadecimal, and after
    // decoding it can no longer be told from one added by AddInteger.
    void AddPointer(std::u16string_view aName, uint32_t aValue) override
    {
        AddInteger(aName, int64_t(aValue));
    }
    TqmIntf<IqmExceptionDataContainer> AddContainer(std::u16string_view aName) override
    {
        // The child is placed in dcValues before a reference is handed out, so it stays in the
        // tree when the caller drops that reference. Do not add objects to it once its ancestors
        // are gone, because Omitted follows the uncounted parent links.
        auto* child = qmNew<TqmExceptionDataContainer>(aName, this);
        Add(child);
        return TqmIntf<IqmExceptionDataContainer>(child);
    }

    // A null object adds nothing. An object that implements IqmExceptionData describes itself into
    // a new child container; for other objects only the class name is stored as a string.
    void AddObject(std::u16string_view aName, TqmObject* aObject) override
    {
        if (!aObject || Omitted(aName, Identity(aObject))) return;
        if (auto* data = dynamic_cast<IqmExceptionData*>(aObject))
        {
            auto* child = qmNew<TqmExceptionDataContainer>(aName, this);
            Add(child);
            // Must be set before GetExceptionData: that call may add further objects, and their
            // containers find this one through the parent links to detect a cycle.
            child->dcForObject = Identity(aObject);
            data->GetExceptionData(child);
            return;
        }
        AddString(aName, ClassNameOf(*aObject));
    }

    void AddObject(std::u16string_view aName, const TStrings* aList) override
    {
        if (!aList || Omitted(aName, aList)) return;
        auto* child = qmNew<TqmExceptionDataContainer>(aName, this);
        Add(child);
        child->dcForObject = aList;
        for (int i = 0; i < aList->Count(); ++i)
        {
            std::u16string line = aList->Get(i);
            // A line "name=value" keeps its name; other lines are named by their zero-based index.
            // The lines "Host=db1", "=x" and "plain" become Host with "db1", [1] with "x" and [2]
            // with "plain".
            size_t eq = line.find(u'=');
            if (eq != std::u16string::npos && eq > 0)
                child->AddString(line.substr(0, eq), line.substr(eq + 1));
            else if (eq == 0)
                child->AddString(u"[" + IntToStr(i) + u"]", line.substr(1));
            else
                child->AddString(u"[" + IntToStr(i) + u"]", line);
        }
    }

    int32_t Count() override { return int32_t(dcValues.size()); }
    TqmIntf<IqmExceptionDataValue> Values(int32_t aIndex) override
    {
        // The check comes before the cast to size_t, which would turn a negative index into a huge
        // one. The result is a reference of its own to the stored value, not a copy of it.
        if (aIndex < 0 || aIndex >= Count()) throw ERangeError(u"Range check error");
        return TqmIntf<IqmExceptionDataValue>(dcValues[size_t(aIndex)].get());
    }

    const void* GetForObject() override { return dcForObject; }
    void SetForObject(const void* aObject) override { dcForObject = aObject; }
    void SetExcludedObjects(const std::vector<TqmObject*>& aObjects)
    {
        // Replaces the former set and skips null entries. Identities are stored, so the later
        // comparison works whichever base pointer an object is passed by.
        dcExcludedObjects.clear();
        for (TqmObject* o : aObjects)
            if (o) dcExcludedObjects.push_back(Identity(o));
    }

    void Dump(TStringList& aLines, int aDepth) override
    {
        aLines.Add(Indent(aDepth) + beName + u":");
        for (auto& value : dcValues)
            value->Dump(aLines, aDepth + 1);
    }

    // Takes over a value built for this container.
    void Adopt(TqmIntf<IqmExceptionDataValueInternal> aValue) { dcValues.push_back(std::move(aValue)); }

  protected:
    void WritePayload(TqmWriter& aWriter) override
    {
        // The number of children is not written. The list markers enclose them, and the decoder
        // reads values until it meets the end marker.
        aWriter.WriteListBegin();
        for (auto& value : dcValues)
            value->WriteTo(aWriter);
        aWriter.WriteListEnd();
    }

  private:
    void Add(TqmExceptionDataBaseValue* aValue)
    {
        dcValues.push_back(TqmIntf<IqmExceptionDataValueInternal>(aValue));
    }

    // The cycle note or "[Excluded]" when an ancestor already describes the object or leaves it out.
    bool Omitted(std::u16string_view aName, const void* aIdentity)
    {
        // Steps are counted from the parent, which is 1. If A's container holds B's container and
        // B adds A, the search starts at A's container, finds A there and adds the note with "1
        // step up" in place of the object. Both callers reject null first, so an ancestor that
        // describes no object cannot match.
        int step = 1;
        for (TqmExceptionDataContainer* ancestor = beParent; ancestor; ancestor = ancestor->beParent, ++step)
        {
            if (ancestor->dcForObject == aIdentity)
            {
                AddString(aName, u"[Omitted to prevent cycle. Object already present " + IntToStr(step) +
                                     u" step up in history.]");
                return true;
            }
            for (const void* excluded : ancestor->dcExcludedObjects)
                if (excluded == aIdentity)
                {
                    AddString(aName, u"[Excluded]");
                    return true;
                }
        }
        return false;
    }

    std::vector<TqmIntf<IqmExceptionDataValueInternal>> dcValues;
    // The address of the described object, kept for comparison only. It does not keep the object
    // alive.
    const void* dcForObject = nullptr;
    std::vector<const void*> dcExcludedObjects;
};

// ---------------------------------------------------------------------------------------------------
// Decoding

TqmIntf<IqmExceptionDataValueInternal> CreateFromReader(TqmReader& aReader, int32_t aVersion,
                                                        TqmExceptionDataContainer* aParent, int aDepth)
{
    int32_t kind = aReader.ReadInteger() & 0x7F;
    // Read into a variable before the switch because the evaluation order of function arguments is
    // unspecified: two reads within one call could take name and payload in the wrong order.
    std::u16string name = aReader.ReadString();
    TqmExceptionDataBaseValue* value;
    switch (kind)
    {
    case edkString:
        value = qmNew<TqmExceptionDataStringValue>(name, aReader.ReadString(), aParent);
        break;
    case edkInteger:
        value = qmNew<TqmExceptionDataIntegerValue>(name, aReader.ReadInt64(), aParent);
        break;
    case edkBoolean:
        value = qmNew<TqmExceptionDataBooleanValue>(name, aReader.ReadBoolean(), aParent);
        break;
    case edkFloat:
        value = qmNew<TqmExceptionDataFloatValue>(name, double(aReader.ReadFloat()), aParent);
        break;
    case edkVariant:
        value = qmNew<TqmExceptionDataVariantValue>(name, aReader.ReadVariant(), aParent);
        break;
    case edkContainer:
    {
        // The root has depth 0, so containers at depths 0 to 255 are accepted and the 257th nested
        // one is refused. This bounds the recursion, whose depth the encoded text would otherwise
        // decide.
        if (aDepth >= cMaxDecodeDepth) throw EReadError(SInvalidPropertyValue);
        auto* container = qmNew<TqmExceptionDataContainer>(name, aParent);
        // Holds the container while its children are read. If a nested read raises, this reference
        // releases it together with the children adopted so far.
        TqmIntf<IqmExceptionDataValueInternal> keep(container);
        aReader.ReadListBegin();
        while (!aReader.EndOfList())
            container->Adopt(CreateFromReader(aReader, aVersion, container, aDepth + 1));
        aReader.ReadListEnd();
        return keep;
    }
    default:
        // Not a kind of this unit: a malformed stream.
        throw EReadError(SInvalidPropertyValue);
    }
    return TqmIntf<IqmExceptionDataValueInternal>(value);
}

// ---------------------------------------------------------------------------------------------------
// Hooks of the exception constructors

TqmIntf<IInterface> SupportCreateContainer(const std::u16string& aName)
{
    TqmIntf<IqmExceptionDataContainer> c = qmCreateExceptionDataContainer(aName);
    return TqmIntf<IInterface>(static_cast<IInterface*>(c.get()));
}

TqmIntf<IInterface> SupportFromText(const std::u16string& aText)
{
    TqmIntf<IqmExceptionDataValue> value = qmExceptionDataFromText(aText);
    // Exceptions need a container as root, so a text that holds a single value gives nil and no
    // error. Errors for malformed text pass through to ExtractInfos, which catches them and keeps
    // the info as it was.
    if (!value || value->GetKind() != edkContainer) return {};
    return TqmIntf<IInterface>(static_cast<IInterface*>(value->AsContainer().get()));
}

const TqmExceptionDataSupport gSupport{SupportCreateContainer, SupportFromText};

// Its constructor runs during static initialization and installs the hooks without an explicit
// call. It can rely on gSupport, which consists of function addresses only and is
// constant-initialized.
struct TqmExceptionDataUnit
{
    TqmExceptionDataUnit() { qmRegisterExceptionData(); }
} gExceptionDataUnit;

} // namespace

TqmIntf<IqmExceptionDataContainer>
qmCreateExceptionDataContainer(std::u16string_view aName, TqmObject* aForObject,
                               const std::vector<TqmObject*>& aExcludedObjects)
{
    auto* container = qmNew<TqmExceptionDataContainer>(aName, nullptr);
    // Takes a reference before the excluded objects are stored, so the container is released if
    // that step raises. The root has no parent, which is where the search in Omitted ends.
    TqmIntf<IqmExceptionDataContainer> result(container);
    container->SetForObject(aForObject ? Identity(aForObject) : nullptr);
    container->SetExcludedObjects(aExcludedObjects);
    return result;
}

TqmIntf<IqmExceptionDataValue> qmExceptionDataFromText(std::u16string_view aText)
{
    std::string text;
    text.reserve(aText.size());
    for (char16_t c : aText)
    {
        // Without this check the cast to char would drop the upper bits and could turn a foreign
        // character into a valid Base64 one: U+0141 would become 0x41, the letter A.
        if (c >= 0x80) throw EReadError(SInvalidPropertyValue);
        text += char(c);
    }
    TqmAnsiStringStream stream(Base64ToStr(text));
    TqmReader reader(stream);
    std::u16string ident = reader.ReadIdent();
    // The length is checked first, so the three indexes are valid. Setting bit 0x20 turns an ASCII
    // capital into its small letter, so "EDV" and "edv" are both accepted.
    if (ident.size() != 3 || (ident[0] | 0x20) != u'e' || (ident[1] | 0x20) != u'd' ||
        (ident[2] | 0x20) != u'v')
        throw EqmBaseException(15498);
    int32_t version = reader.ReadInteger();
    // The temporary returned by CreateFromReader lives until the end of this expression, by which
    // time the new reference already holds the value. Data after the root value is not read.
    return TqmIntf<IqmExceptionDataValue>(CreateFromReader(reader, version, nullptr, 0).get());
}

// Further calls do no harm, since they store the same pointer. gSupport has static storage, so the
// pointer stays valid while exceptions use it.
void qmRegisterExceptionData()
{
    qmSetExceptionDataSupport(&gSupport);
}

} // namespace qm
