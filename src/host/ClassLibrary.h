// Minimal stand-ins for the class library's application classes: the module's
// one application object derives from CWinApp, whose start and stop the module
// load and unload call.
#pragma once

class CObject {
 public:
  virtual ~CObject() = default;
};

class CCmdTarget : public CObject {};

class CWinThread : public CCmdTarget {};

class CWinApp : public CWinThread {
 public:
  explicit CWinApp(const char *appName = nullptr) : appName_(appName) {}
  virtual bool InitInstance() { return true; }
  virtual int ExitInstance() { return 0; }
  const char *AppName() const { return appName_; }

 private:
  const char *appName_;
};
