#pragma once
// Reading a folder tree's items in tests: labels as file-name bytes, children by
// label, and running the posted work (queued listings and selections).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTreeWidgetItem>
#include <functional>
#include <string>
#include <vector>

inline std::string Text(QTreeWidgetItem* item) {
    return QFile::encodeName(item->text(0)).toStdString();
}

inline std::vector<std::string> Labels(QTreeWidgetItem* parent) {
    std::vector<std::string> out;
    for (int k = 0; k < parent->childCount(); ++k)
        out.push_back(Text(parent->child(k)));
    return out;
}

// The child labelled label, or null (also for a null parent).
inline QTreeWidgetItem* Child(QTreeWidgetItem* parent, const std::string& label) {
    for (int k = 0; parent && k < parent->childCount(); ++k)
        if (Text(parent->child(k)) == label) return parent->child(k);
    return nullptr;
}

inline void Pump() {
    for (int k = 0; k < 5; ++k)
        QCoreApplication::processEvents();
}

// Processes events until cond holds; false after ms.
inline bool WaitUntil(const std::function<bool()>& cond, int ms = 4000) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(10);
    }
    return true;
}
