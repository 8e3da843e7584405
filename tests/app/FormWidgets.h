#pragma once
// The study window's widgets found by name in the tests: a widget that is not there fails the test
// where it is asked for.

#include "app/FormKolvastra.h"

#include <QLineEdit>
#include <QRadioButton>

#include <gtest/gtest.h>

namespace qm::test
{

template <class T> T* Find(const app::TForm1& aForm, const char* aName)
{
    T* widget = aForm.findChild<T*>(aName);
    EXPECT_NE(widget, nullptr) << aName;
    return widget;
}

// The text of a line edit.
inline QString Text(const app::TForm1& aForm, const char* aName)
{
    return Find<QLineEdit>(aForm, aName)->text();
}
inline QString Text(const app::TForm1& aForm, const QString& aName)
{
    return Text(aForm, aName.toUtf8().constData());
}

// Checks item aItem of a group of radio buttons.
inline void Choose(const app::TForm1& aForm, const char* aGroup, int aItem)
{
    const QList<QRadioButton*> items = Find<QWidget>(aForm, aGroup)->findChildren<QRadioButton*>();
    ASSERT_LT(aItem, items.size()) << aGroup;
    items[aItem]->setChecked(true);
}

} // namespace qm::test
