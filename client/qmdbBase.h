#pragma once
// The client error: every failure the client data-access components report to a program is an
// EqmDatabaseError. It carries the engine's result code (0 for an error built from a text), the text
// given to it with its embedded name=value infos taken out (into CustomInfos, "OSError" and
// "$ExceptionData$" into their own fields), and a message that names the component that failed and
// ends with the code:
//
//   with a component:    "QumraDB: <component>: <text> [$<hex>/<decimal>]" or "... [no error code]"
//   without a component: "<text> [$<hex>/<decimal>]" or "<text> [no error code]"
//
// An error built from a code alone takes the calling thread's pending engine message when it was left
// for that code; every constructor clears the pending message. The code-text placeholders in a text
// stand for the error table's text of the code, and an empty text is that text.

#include "foundation/qmllException.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/StringList.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace qm
{

class TComponent;

inline constexpr char16_t SqmDatabaseErrorCodeFormat[] = u"QumraDB: %s: %s [$%x/%d]";
inline constexpr char16_t SqmDatabaseErrorNoCodeFormat[] = u"QumraDB: %s: %s [no error code]";
inline constexpr char16_t SqmErrorCodeFormat[] = u"%s [$%x/%d]";
inline constexpr char16_t SqmErrorNoCodeFormat[] = u"%s [no error code]";

class EqmDatabaseError : public EDatabaseError, public IqmException
{
  public:
    // Naming a component (qmcCreate). A code alone takes the pending message left for it.
    static EqmDatabaseError qmcCreate(const TComponent* aComponent, uint32_t aErrorCode);
    static EqmDatabaseError qmcCreate(const TComponent* aComponent, uint32_t aErrorCode,
                                      std::u16string_view aAltMsg);
    static EqmDatabaseError qmcCreate(const TComponent* aComponent, uint32_t aErrorCode,
                                      std::u16string_view aAltMsg, std::initializer_list<FormatArg> aArgs);
    static EqmDatabaseError qmcCreate(const TComponent* aComponent, std::u16string_view aMsg);
    static EqmDatabaseError qmcCreate(const TComponent* aComponent, std::u16string_view aMsg,
                                      std::initializer_list<FormatArg> aArgs);
    // Without a component (qmCreate).
    static EqmDatabaseError qmCreate(uint32_t aErrorCode);
    static EqmDatabaseError qmCreate(uint32_t aErrorCode, std::u16string_view aAltMsg);
    static EqmDatabaseError qmCreate(uint32_t aErrorCode, std::u16string_view aAltMsg,
                                     std::initializer_list<FormatArg> aArgs);
    static EqmDatabaseError qmCreate(std::u16string_view aMsg);
    static EqmDatabaseError qmCreate(std::u16string_view aMsg, std::initializer_list<FormatArg> aArgs);

    EqmDatabaseError(const EqmDatabaseError& aOther);
    EqmDatabaseError(EqmDatabaseError&&) = default;
    ~EqmDatabaseError() override = default;

    const char* ClassName() const noexcept override { return "EqmDatabaseError"; }

    // IqmException
    uint32_t ErrorCode() const override { return uint32_t(deErrorCode); }
    std::u16string ErrorString() const override { return deErrorString; }
    // The error string with its code-text placeholders replaced; an empty one is the code's text.
    std::u16string ProcessedErrorString() const override;
    bool ExtendedMsg() const override { return deExtendedMsg; }
    uint32_t OSError() const override { return deOSError; }
    TStringList& CustomInfos() const override;
    // The exception data container, created empty ("ExceptionData") on first request.
    IInterface* ExceptionData() const override;

    // The error table's text of a result code.
    static std::u16string ErrorCodeText(int32_t aErrorCode);
    // "<nil pointer>"; a field: its dataset's name, " (FieldName: ", its name, ")"; any other
    // component its name, or "<unnamed <class> instance>".
    static std::u16string ComponentName(const TComponent* aComponent);

  private:
    EqmDatabaseError() = default;
    // The message of one form: the component part when aComponent is set, the code part when aWithCode.
    void Compose(bool aWithComponent, const TComponent* aComponent, bool aWithCode);
    // Text constructors: infos out, extended flag on.
    void TakeText(std::u16string aText);
    static EqmDatabaseError FromCode(bool aWithComponent, const TComponent* aComponent, uint32_t aErrorCode);
    static EqmDatabaseError FromText(bool aWithComponent, const TComponent* aComponent, bool aWithCode,
                                     uint32_t aErrorCode, std::u16string aText);

    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }

    int32_t deErrorCode = 0;
    std::u16string deErrorString;
    bool deExtendedMsg = false;
    mutable std::unique_ptr<TStringList> deCustomInfos;
    uint32_t deOSError = 0;
    mutable TqmIntf<IInterface> deExceptionData;
};

} // namespace qm
