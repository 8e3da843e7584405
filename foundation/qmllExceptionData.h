#pragma once
// Exception data: a small tree of named values in which engine objects describe themselves when an
// error leaves them. The tree travels inside messages as an info holding its encoded text (base64 of
// a typed stream that starts with the identifier "EDV"), is rebuilt by the exception constructors,
// and its text dump goes to the server log. Adding objects guards against cycles and leaves out
// objects the caller excluded.

#include "foundation/qmllMemoryManager.h"
#include "platform/StringList.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TqmReader;
class TqmWriter;
class IqmExceptionDataContainer;

enum TqmExceptionDataKind : int32_t
{
    edkString = 0,
    edkInteger = 1,
    edkBoolean = 2,
    edkFloat = 3,
    edkVariant = 4,
    edkContainer = 5,
};

class IqmExceptionDataValue : public virtual IInterface
{
  public:
    virtual std::u16string GetName() = 0;
    virtual int32_t GetKind() = 0;
    virtual std::u16string AsString() = 0;
    virtual int64_t AsInteger() = 0;
    virtual bool AsBoolean() = 0;
    virtual double AsFloat() = 0;
    virtual Variant AsVariant() = 0;
    virtual TqmIntf<IqmExceptionDataContainer> AsContainer() = 0;
    // Base64 of the typed stream of this value.
    virtual std::u16string ToEncodedText(int32_t aVersion) = 0;
    // The text dump: one line per value, each followed by CR LF.
    virtual std::u16string ToString() = 0;

  protected:
    ~IqmExceptionDataValue() = default;
};

class IqmExceptionDataContainer : public virtual IqmExceptionDataValue
{
  public:
    virtual void AddString(std::u16string_view aName, std::u16string_view aValue) = 0;
    virtual void AddInteger(std::u16string_view aName, int64_t aValue) = 0;
    virtual void AddBoolean(std::u16string_view aName, bool aValue) = 0;
    virtual void AddFloat(std::u16string_view aName, double aValue) = 0;
    // Nil adds nothing; an object already described further up adds a cycle note, an excluded one
    // "[Excluded]"; an object with exception data a child container it fills; otherwise its text.
    virtual void AddObject(std::u16string_view aName, TqmObject* aObject) = 0;
    // A child container with one string value per line (name=value lines by name, others by
    // "[index]").
    virtual void AddObject(std::u16string_view aName, const TStrings* aList) = 0;
    virtual void AddVariant(std::u16string_view aName, const Variant& aValue) = 0;
    // Stored as an integer value.
    virtual void AddPointer(std::u16string_view aName, uint32_t aValue) = 0;
    virtual TqmIntf<IqmExceptionDataContainer> AddContainer(std::u16string_view aName) = 0;
    virtual int32_t Count() = 0;
    // Outside 0..Count-1 raises ERangeError.
    virtual TqmIntf<IqmExceptionDataValue> Values(int32_t aIndex) = 0;

  protected:
    ~IqmExceptionDataContainer() = default;
};

// Implemented by objects that describe themselves in error reports.
class IqmExceptionData : public virtual IInterface
{
  public:
    virtual void GetExceptionData(IqmExceptionDataContainer* aContainer) = 0;

  protected:
    ~IqmExceptionData() = default;
};

// Messages of the unsupported conversions (code 12289).
inline constexpr char16_t SqmAsVariantNotSupported[] =
    u"AsVariant not supported by TqmExceptionDataBaseValue";
inline constexpr char16_t SqmAsContainerNotSupported[] =
    u"AsContainer not supported for TqmExceptionDataBaseValue";

// A root container describing aForObject (which it does not own), leaving out aExcludedObjects.
TqmIntf<IqmExceptionDataContainer>
qmCreateExceptionDataContainer(std::u16string_view aName, TqmObject* aForObject = nullptr,
                               const std::vector<TqmObject*>& aExcludedObjects = {});
// The tree of an encoded text. Raises EqmBaseException 15498 for a text that is not an exception-data
// stream, and the stream errors for a truncated or malformed one.
TqmIntf<IqmExceptionDataValue> qmExceptionDataFromText(std::u16string_view aText);

// Installs the tree into the exception constructors (done when the unit starts).
void qmRegisterExceptionData();

} // namespace qm
