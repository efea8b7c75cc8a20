/*
 * Builds a modal About dialog in code: a large bold title, the version, a selectable plain-text
 * contact block, and a separating etched line above a word-wrapped label with the OK button beside
 * it. The constructor creates every widget and the layout, then calls Form_Load, which fills the
 * texts; clicking OK accepts the dialog and ends its exec().
 */
#include "app/frm_about.h"

#include "app/appinfo.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVersionNumber>

namespace {

// "major.minor.revision" of the running program; the build's own version when the host
// application did not set one.
QString versionText()
{
    // A null result, from an empty or non-numeric application version, falls back to the build's
    // own version.
    QVersionNumber v = QVersionNumber::fromString(QCoreApplication::applicationVersion());
    if (v.isNull())
        v = QVersionNumber::fromString(larkpost::app::BuildVersion());
    return QStringLiteral("%1.%2.%3").arg(v.majorVersion()).arg(v.minorVersion()).arg(v.microVersion());
}

// The maker's contact lines (an invented firm; every number and address is fictitious).
QString contactLines()
{
    // The empty strings become blank lines once joined with '\n', which splits the block into
    // groups.
    return QStringList{QStringLiteral("Lerchenfeld Beispiel-Software GmbH"),
                       QString(),
                       QStringLiteral("Am Musterweg 12"),
                       QStringLiteral("99999 Beispielstadt"),
                       QString(),
                       QStringLiteral("Telefon: +1 555 0100"),
                       QStringLiteral("Fax: +1 555 0199"),
                       QStringLiteral("E-Mail: info@example.com")}
        .join(QLatin1Char('\n'));
}

} // namespace

frm_About::frm_About(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("frm_About"));
    setModal(true);

    lblTitle = new QLabel(this);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    QFont big = lblTitle->font();
    // The title is 1.6 times the label's inherited size, for example 9 pt becomes 14.4 pt.
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    lblTitle->setFont(big);

    lblVersion = new QLabel(this);
    lblVersion->setObjectName(QStringLiteral("lblVersion"));

    lblDescription = new QLabel(this);
    lblDescription->setObjectName(QStringLiteral("lblDescription"));
    lblDescription->setTextFormat(Qt::PlainText);
    lblDescription->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // This holds the unwrapped contact block at least 44 average characters wide.
    lblDescription->setMinimumWidth(lblDescription->fontMetrics().averageCharWidth() * 44);

    lblDisclaimer = new QLabel(this);
    lblDisclaimer->setObjectName(QStringLiteral("lblDisclaimer"));
    lblDisclaimer->setWordWrap(true);

    Line1 = new QFrame(this);
    Line1->setObjectName(QStringLiteral("Line1"));
    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Sunken);   // the etched grey-and-white pair

    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    connect(cmdOK, &QPushButton::clicked, this, &frm_About::cmdOK_Click);

    auto *bottom = new QHBoxLayout;
    // Stretch 1 gives the spare width to the label, while the button stays at its own size and
    // sits on the bottom edge.
    bottom->addWidget(lblDisclaimer, 1);
    bottom->addWidget(cmdOK, 0, Qt::AlignBottom);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(lblTitle);
    layout->addWidget(lblVersion);
    layout->addSpacing(8);
    layout->addWidget(lblDescription);
    layout->addSpacing(8);
    layout->addWidget(Line1);
    layout->addLayout(bottom);
    // With a fixed-size constraint, the dialog always takes the layout's size hint, so it follows
    // the texts set later and cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // This must come after every label exists, because Form_Load writes into them.
    Form_Load();
}

void frm_About::Form_Load()
{
    const QString title = larkpost::app::Title();
    setWindowTitle(QStringLiteral("Info zu ") + title);
    lblVersion->setText(QStringLiteral("Version ") + versionText());
    lblTitle->setText(title);
    lblDescription->setText(contactLines());
}

void frm_About::cmdOK_Click()
{
    accept();
}
