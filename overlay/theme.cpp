/*
 * Turns two tables of selectors and declarations into the style sheet text that Qt parses. Both
 * strings are namespace-scope constants filled during static initialisation, so another file's
 * static initialisers must not read them: they may still be empty. The colours are written out
 * here and not read from COLORS, so a palette change has to be made in both places; gold, for one,
 * is #e5c47e in each. Names after "#" match a widget's object name, such as the playerCard and
 * playerSummary that PlayerCard sets.
 */
#include "overlay/theme.h"

#include <initializer_list>

namespace wvl {
namespace {

// Holds bare pointers, so the text must outlive the call that joins it; string literals do.
// Declarations come without braces, since style_sheet adds them, and a stray "}" would end the
// rule early.
struct StyleRule {
    const char* selector;
    const char* declarations;
};

// A leading line break, then one "selector {declarations}" line per rule; the
// order matters, since later rules win over equally specific earlier ones.
QString style_sheet(std::initializer_list<StyleRule> rules) {
    QString text = QStringLiteral("\n");
    for (const StyleRule& rule : rules) {
        // The bytes are read as Latin-1, one character each, so the tables have to stay plain
        // ASCII; an accented letter in a UTF-8 source would turn into two wrong characters.
        text += QLatin1String(rule.selector);
        text += QLatin1String(" {");
        text += QLatin1String(rule.declarations);
        text += QLatin1String("}\n");
    }
    return text;
}

}  // namespace

// Plain widgets are transparent so that the shell's gradient shows through them. An object name
// outweighs a state: QPushButton#primary beats QPushButton:disabled, so without its own :disabled
// rule a disabled primary button would stay green. Between states of equal weight the later rule
// wins, which is why :pressed follows :hover and a button both hovered and focused keeps the gold
// border.
const QString DASHBOARD_STYLE = style_sheet({
    {"QWidget", "font-family:Segoe UI;font-size:12px;color:#f1ebdd;background:transparent;"},
    {"QFrame#shell",
     "background:qlineargradient(x1:0,y1:0,x2:1,y2:1,stop:0 #14241b,stop:0.5 #0c1611,stop:1 #080e0d);"
     "border:1px solid #615335;border-radius:22px;"},
    {"QLabel#title", "font-family:'Cinzel Decorative';font-size:22px;font-weight:700;color:#e5c47e;"},
    {"QLabel#brandCaption", "font-size:10px;color:#e5c47e;"},
    {"QLabel#count", "color:#e5c47e;padding:6px;font-size:12px;"},
    {"QLabel#status", "color:#a7edb7;font-size:11px;"},
    {"QLabel#empty", "color:#a0b3a5;padding:22px 4px;"},
    {"QFrame#playerCard", "background:#142219;border:1px solid #304335;border-radius:14px;"},
    {"QFrame#settings", "background:#111a17;border:1px solid #283a2e;border-radius:14px;"},
    {"QWidget#partyBar", "background:#14261b;border:1px solid #526043;border-radius:14px;"},
    {"QPushButton",
     "font-family:'Cinzel';font-size:12px;font-weight:600;background:#24382b;border:1px solid #36503e;"
     "border-radius:9px;padding:7px 10px;"},
    {"QPushButton:hover", "background:#304b38;border-color:#7d8154;"},
    {"QPushButton:pressed", "background:#192e20;"},
    {"QPushButton:focus", "border:1px solid #e5c47e;"},
    {"QPushButton:disabled", "color:#748477;background:#17221a;border-color:#2a382d;"},
    {"QPushButton#playerSummary",
     "font-family:'Segoe UI';text-align:left;padding:0;background:transparent;border:none;font-size:15px;"
     "font-weight:600;"},
    {"QPushButton#playerSummary:hover", "color:#e5c47e;"},
    {"QPushButton#iconButton",
     "padding:0;color:#b8c3b4;font-family:Segoe UI Symbol;font-size:19px;background:transparent;border:none;"},
    {"QPushButton#iconButton:hover", "background:#2a3928;color:#e5c47e;"},
    {"QPushButton#exitButton",
     "padding:0;color:#b8c3b4;font-family:Segoe UI Symbol;font-size:22px;background:transparent;border:none;"},
    {"QPushButton#exitButton:hover", "color:#ffe1db;background:#64342d;"},
    {"QPushButton#exitButton:pressed", "background:#804237;"},
    {"QPushButton#quietButton",
     "font-family:'Segoe UI';background:transparent;color:#b8c3b4;font-size:11px;font-weight:400;padding:6px;"
     "border:none;"},
    {"QPushButton#quietButton:hover", "background:#2a3928;color:#e5c47e;"},
    {"QPushButton#primary", "background:#a7edb7;color:#122219;border:1px solid #a7edb7;font-weight:600;"},
    {"QPushButton#primary:hover", "background:#c0f5cc;border-color:#c0f5cc;"},
    {"QPushButton#primary:pressed", "background:#85cea0;"},
    {"QPushButton#primary:focus", "border-color:#e5c47e;"},
    {"QPushButton#primary:disabled", "background:#17221a;color:#748477;border-color:#2a382d;"},
    {"QPushButton#createAccount", "background:transparent;border:1px solid #756540;color:#e5c47e;"},
    {"QPushButton#createAccount:hover", "background:#302c1c;border-color:#e5c47e;"},
    {"QPushButton#createAccount:pressed", "background:#3d3520;"},
    {"QLabel#accountHelp", "color:#a0b3a5;font-size:10px;padding:2px 0;"},
    {"QLineEdit,QSpinBox,QComboBox",
     "background:#0c140f;border:1px solid #304335;border-radius:9px;padding:7px;"
     "selection-background-color:#365a3e;"},
    {"QLineEdit:focus,QSpinBox:focus,QComboBox:focus", "border-color:#e5c47e;"},
    {"QComboBox::drop-down", "border:none;width:22px;"},
    {"QCheckBox", "color:#bbc9bb;"},
    {"QCheckBox::indicator", "width:14px;height:14px;border:1px solid #657b62;border-radius:4px;background:#0c140f;"},
    {"QCheckBox::indicator:checked", "background:#a7edb7;border-color:#a7edb7;"},
    {"QComboBox QAbstractItemView", "background:#111e15;color:#f1ebdd;selection-background-color:#365a3e;"},
    {"QScrollArea", "border:none;"},
    {"QScrollBar:vertical", "background:transparent;width:5px;"},
    {"QScrollBar::handle:vertical", "background:#506b50;border-radius:2px;min-height:22px;"},
    {"QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical", "height:0;"},
    {"QMenu", "background:#111e15;color:#f1ebdd;border:1px solid #615335;border-radius:10px;padding:6px;"},
    {"QMenu::item", "padding:8px 14px;border-radius:5px;"},
    {"QMenu::item:selected", "background:#304b38;color:#f1ebdd;"},
    {"QToolTip", "background:#17271e;color:#f1ebdd;border:1px solid #615335;padding:6px;"},
    {"QDialog,QMessageBox", "background:#111a17;"},
});

// A widget's own sheet wins over the application's wherever both set a property, so this one
// repeats only what the toast needs. It sets no font size, which is left to the application's
// sheet or to the label's own style.
const QString TOAST_STYLE = style_sheet({
    {"QWidget", "background:transparent;font-family:Segoe UI;color:#f1ebdd;"},
    {"QFrame#toastCard", "background:#101d15;border:1px solid #615335;border-radius:20px;"},
    {"QLabel", "border:none;"},
});

}  // namespace wvl
