/*
 * Replaces the global filter statement class with a small evaluator while a suite runs, then
 * restores the previous one. Filters created through that class in between read one field and
 * compare it with a number.
 */
#include "SqlProxyTestSupport.h"

namespace qm::sqltest
{

namespace
{

// Evaluates "<field> > <number>", the one form of condition the proxy tests' filtered index uses.
class TGreaterThanStatement : public TqmBaseSqlFilterStatement
{
    QM_CLASS(TGreaterThanStatement)

  public:
    TGreaterThanStatement(IqmFieldsSource* aFieldsSource, const std::u16string& aSqlText)
        : TqmBaseSqlFilterStatement(aFieldsSource, aSqlText), fText(aSqlText)
    {
    }

  protected:
    bool Evaluate() override
    {
        // For "Qty > 5" the operator is found at 3, so the field is Qty and the number starts at
        // 6. The spaces around the sign are required.
        const size_t gt = fText.find(u" > ");
        TqmFieldType type;
        int32_t units, decimals;
        TqmLocaleDescriptor* locale;
        const Variant value = FieldValue(ResolveField(fText.substr(0, gt), type, units, decimals, locale));
        // A NULL field fails the condition before any conversion to a number.
        return !value.IsNull() &&
               value.AsInteger() > std::stoi(std::string(fText.begin() + gt + 3, fText.end()));
    }

  private:
    std::u16string fText;
};

QM_CLASS_INFO_AS(TGreaterThanStatement, TqmBaseSqlFilterStatement::StaticClass(),
                 TqmSqlFilterStatementClassInfo,
                 [](IqmFieldsSource* aSource, const std::u16string& aText) -> TqmBaseSqlFilterStatement*
                 { return qmNew<TGreaterThanStatement>(aSource, aText); })

TqmClass gPreviousFilterStatementClass = nullptr;

} // namespace

void ProxyTest::SetUpTestSuite()
{
    qmStartConversionUnits();
    // Saved before the swap, so teardown can put it back.
    gPreviousFilterStatementClass = SqlFilterStatementClass;
    SqlFilterStatementClass = TGreaterThanStatement::StaticClass();
}

void ProxyTest::TearDownTestSuite()
{
    SqlFilterStatementClass = gPreviousFilterStatementClass;
    qmStopConversionUnits();
}

} // namespace qm::sqltest
