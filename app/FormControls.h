#pragma once
// The controls the main window is built from, shared by the files that build its pages: named widgets,
// read-only edits, data-aware controls bound to a field, captions, buttons, drop-down lists and radio
// groups in columns, and the colours the window uses.

#include "app/DataAware.h"
#include "client/dataset/DataSet.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <string>

namespace qm::app
{

// A group of radio buttons in columns with the first item checked.
class TRadioGroup : public QGroupBox
{
  public:
    TRadioGroup(const QString& aCaption, const QStringList& aItems, int aColumns, QWidget* aParent)
        : QGroupBox(aCaption, aParent), fButtons(this)
    {
        auto* grid = new QGridLayout(this);
        const int rows = int((aItems.size() + aColumns - 1) / aColumns);
        for (int i = 0; i < aItems.size(); ++i)
        {
            auto* button = new QRadioButton(aItems[i], this);
            fButtons.addButton(button, i);
            grid->addWidget(button, i % rows, i / rows);
        }
        if (!aItems.isEmpty()) fButtons.button(0)->setChecked(true);
    }
    int ItemIndex() const { return fButtons.checkedId(); }

  private:
    QButtonGroup fButtons;
};

inline const QColor cGreen(0, 128, 0);
inline const QColor cRed(255, 0, 0);
inline const QColor cBlue(0, 0, 255);
inline const QColor cNavy(0, 0, 128);
inline const QColor cOrange(247, 80, 0);
inline const QColor cPurple(128, 0, 128);

inline const QStringList cStatusItems = {"未解答の問題", "間違えている問題※", "チェックした問題",
                                         "全ての問題"};

inline QString Q(const std::u16string& aText)
{
    return QString::fromStdU16String(aText);
}

inline std::u16string U(const QString& aText)
{
    return aText.toStdU16String();
}

template <class TWidget, class... TArgs>
inline TWidget* Make(QWidget* aParent, const char* aName, TArgs&&... aArgs)
{
    auto* widget = new TWidget(std::forward<TArgs>(aArgs)..., aParent);
    widget->setObjectName(aName);
    return widget;
}

inline QLineEdit* ReadOnlyEdit(QWidget* aParent, const char* aName)
{
    auto* edit = Make<QLineEdit>(aParent, aName);
    edit->setReadOnly(true);
    return edit;
}

template <class TControl>
TControl* Bound(QWidget* aParent, const char* aName, TDataSource* aSource, const char16_t* aField)
{
    auto* control = Make<TControl>(aParent, aName);
    control->SetFieldName(aField);
    control->SetDataSource(aSource);
    return control;
}

inline void SetTextColour(QWidget* aWidget, const QColor& aColour)
{
    QPalette palette = aWidget->palette();
    palette.setColor(QPalette::Text, aColour);
    aWidget->setPalette(palette);
}

// The background of an edit or memo as its text colour, so its content cannot be read.
inline void HideText(QWidget* aWidget)
{
    SetTextColour(aWidget, QApplication::palette(aWidget).color(QPalette::Base));
}

inline void ShowText(QWidget* aWidget)
{
    SetTextColour(aWidget, QApplication::palette(aWidget).color(QPalette::Text));
}

inline QLabel* Caption(QWidget* aParent, const QString& aText)
{
    return new QLabel(aText, aParent);
}

inline QComboBox* NameList(QWidget* aParent, const char* aName, const QStringList& aItems, const char* aHint)
{
    auto* list = Make<QComboBox>(aParent, aName);
    list->addItems(aItems);
    list->setCurrentIndex(-1);
    list->setToolTip(aHint);
    return list;
}

inline QPushButton* Button(QWidget* aParent, const char* aName, const QString& aCaption)
{
    return Make<QPushButton>(aParent, aName, aCaption);
}

// The record count of the source's open dataset; 0 without one.
inline int RecordCountOf(const TDataSource& aSource)
{
    TDataSet* data = aSource.DataSet();
    return data && data->Active() ? data->RecordCount() : 0;
}

} // namespace qm::app
