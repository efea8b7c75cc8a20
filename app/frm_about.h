#pragma once
// The About box: title, version and the maker's contact lines.

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

class frm_About : public QDialog {
    Q_OBJECT
public:
    explicit frm_About(QWidget *parent = nullptr);

    void Form_Load();
    void cmdOK_Click();

private:
    QLabel *lblTitle;
    QLabel *lblVersion;
    QLabel *lblDescription;
    QLabel *lblDisclaimer;
    QFrame *Line1;
    QPushButton *cmdOK;
};
