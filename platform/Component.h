#pragma once
// Minimal stand-ins for the class library's object roots. A component owns the
// components created with it as owner and deletes them with itself.
#include <algorithm>
#include <vector>

namespace pelmora {

class TObject {
public:
    virtual ~TObject() = default;
};

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner = nullptr) : FOwner(owner) {
        if (FOwner) FOwner->FComponents.push_back(this);
    }
    ~TComponent() override {
        // Children remove themselves from the list as they go.
        while (!FComponents.empty())
            delete FComponents.back();
        if (FOwner) {
            auto& list = FOwner->FComponents;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
    }
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }

private:
    TComponent* FOwner;
    std::vector<TComponent*> FComponents;
};

} // namespace pelmora
