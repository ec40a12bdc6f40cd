#!/usr/bin/env python3
"""Writes the built-in skill catalog under internal/skills/bundled: one folder per skill with its
SKILL.md, licence notice and two references, the top-level notice files, catalog.csv and
catalog.json with the SHA-256 of every skill file. Run it after changing a skill text."""
import csv, hashlib, io, json, os, sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "internal", "skills", "bundled")
DATE = "2026-12-17"
CAPS8 = ["create", "modify", "add-files-and-resources", "build", "run", "test", "verify", "recover"]
CAPS6 = ["create", "build", "run", "test", "verify", "recover"]

# (skill id, framework, family, platforms, create, build, test, run, docs)
S = [
 ("nextjs-projects", "Next.js", "web-js-fullstack", "web", "npx create-next-app@latest", "npm run build", "npm test", "npm run dev", "https://nextjs.org/docs"),
 ("react-vite-projects", "React with Vite", "web-js-frontend", "web", "npm create vite@latest -- --template react-ts", "npm run build", "npx vitest run", "npm run dev", "https://vite.dev/guide/"),
 ("vue-vite-projects", "Vue with Vite", "web-js-frontend", "web", "npm create vue@latest", "npm run build", "npx vitest run", "npm run dev", "https://vuejs.org/guide/quick-start.html"),
 ("nuxt-projects", "Nuxt", "web-js-fullstack", "web", "npx nuxi@latest init", "npm run build", "npx vitest run", "npm run dev", "https://nuxt.com/docs"),
 ("angular-projects", "Angular", "web-js-fullstack", "web", "npx @angular/cli new", "npx ng build", "npx ng test --watch=false", "npx ng serve", "https://angular.dev/overview"),
 ("sveltekit-projects", "SvelteKit", "web-js-fullstack", "web", "npx sv create", "npm run build", "npx vitest run", "npm run dev", "https://svelte.dev/docs/kit"),
 ("astro-projects", "Astro", "web-js-content", "web", "npm create astro@latest", "npm run build", "npx vitest run", "npm run dev", "https://docs.astro.build/"),
 ("react-router-framework-projects", "React Router Framework Mode", "web-js-fullstack", "web", "npx create-react-router@latest", "npm run build", "npx vitest run", "npm run dev", "https://reactrouter.com/start/framework/installation"),
 ("solidstart-projects", "SolidStart", "web-js-fullstack", "web", "npm init solid@latest", "npm run build", "npx vitest run", "npm run dev", "https://docs.solidjs.com/solid-start"),
 ("qwik-city-projects", "Qwik City", "web-js-fullstack", "web", "npm create qwik@latest", "npm run build", "npx vitest run", "npm start", "https://qwik.dev/docs/"),
 ("tanstack-start-projects", "TanStack Start", "web-js-fullstack", "web", "npm create @tanstack/start@latest", "npm run build", "npx vitest run", "npm run dev", "https://tanstack.com/start/latest/docs"),
 ("ember-projects", "Ember.js", "web-js-fullstack", "web", "npx ember-cli new", "npx ember build", "npx ember test", "npx ember serve", "https://guides.emberjs.com/"),
 ("django-projects", "Django", "web-python-fullstack", "web", "django-admin startproject", "python manage.py check", "python manage.py test", "python manage.py runserver", "https://docs.djangoproject.com/"),
 ("fastapi-projects", "FastAPI", "web-python-api", "web", "pip install fastapi uvicorn", "python -m compileall .", "pytest", "uvicorn app.main:app --reload", "https://fastapi.tiangolo.com/"),
 ("flask-projects", "Flask", "web-python", "web", "pip install flask", "python -m compileall .", "pytest", "flask --app app run", "https://flask.palletsprojects.com/"),
 ("rails-projects", "Ruby on Rails", "web-ruby-fullstack", "web", "rails new", "bin/rails assets:precompile", "bin/rails test", "bin/rails server", "https://guides.rubyonrails.org/"),
 ("laravel-projects", "Laravel", "web-php-fullstack", "web", "composer create-project laravel/laravel", "npm run build", "php artisan test", "php artisan serve", "https://laravel.com/docs"),
 ("symfony-projects", "Symfony", "web-php-fullstack", "web", "composer create-project symfony/skeleton", "php bin/console cache:warmup", "php bin/phpunit", "symfony server:start", "https://symfony.com/doc/current/index.html"),
 ("phoenix-projects", "Phoenix", "web-elixir-fullstack", "web", "mix phx.new", "mix compile", "mix test", "mix phx.server", "https://hexdocs.pm/phoenix/overview.html"),
 ("blazor-web-app-projects", "ASP.NET Core Blazor Web App", "web-dotnet-fullstack", "web", "dotnet new blazor", "dotnet build", "dotnet test", "dotnet run", "https://learn.microsoft.com/aspnet/core/blazor/"),
 ("spring-boot-projects", "Spring Boot", "web-java-fullstack", "web", "Spring Initializr (start.spring.io)", "./mvnw package", "./mvnw test", "./mvnw spring-boot:run", "https://docs.spring.io/spring-boot/"),
 ("hono-projects", "Hono", "web-js-api", "web,edge", "npm create hono@latest", "npx tsc --noEmit", "npx vitest run", "npm run dev", "https://hono.dev/docs/"),
 ("ios-swiftui-projects", "iOS SwiftUI", "apple-native", "iOS,iPadOS", "Xcode new project (App, SwiftUI)", "xcodebuild build", "xcodebuild test", "Xcode run on a simulator", "https://developer.apple.com/documentation/swiftui"),
 ("ios-uikit-projects", "iOS UIKit", "apple-native", "iOS,iPadOS", "Xcode new project (App, Storyboard)", "xcodebuild build", "xcodebuild test", "Xcode run on a simulator", "https://developer.apple.com/documentation/uikit"),
 ("macos-swiftui-projects", "macOS SwiftUI", "apple-native", "macOS", "Xcode new project (macOS App, SwiftUI)", "xcodebuild build", "xcodebuild test", "Xcode run", "https://developer.apple.com/documentation/swiftui"),
 ("macos-appkit-projects", "macOS AppKit", "apple-native", "macOS", "Xcode new project (macOS App, AppKit)", "xcodebuild build", "xcodebuild test", "Xcode run", "https://developer.apple.com/documentation/appkit"),
 ("watchos-swiftui-projects", "watchOS SwiftUI", "apple-native", "watchOS", "Xcode new project (watchOS App)", "xcodebuild build", "xcodebuild test", "Xcode run on a watch simulator", "https://developer.apple.com/documentation/watchos-apps"),
 ("tvos-swiftui-projects", "tvOS SwiftUI", "apple-native", "tvOS", "Xcode new project (tvOS App)", "xcodebuild build", "xcodebuild test", "Xcode run on a TV simulator", "https://developer.apple.com/tvos/"),
 ("visionos-swiftui-projects", "visionOS SwiftUI", "apple-native", "visionOS", "Xcode new project (visionOS App)", "xcodebuild build", "xcodebuild test", "Xcode run on the visionOS simulator", "https://developer.apple.com/visionos/"),
 ("android-compose-projects", "Android Jetpack Compose", "android-native", "Android", "Android Studio new project (Empty Activity)", "./gradlew assembleDebug", "./gradlew test", "./gradlew installDebug", "https://developer.android.com/develop/ui/compose"),
 ("android-views-projects", "Android Views and XML", "android-native", "Android", "Android Studio new project (Empty Views Activity)", "./gradlew assembleDebug", "./gradlew test", "./gradlew installDebug", "https://developer.android.com/develop/ui/views/layout/declaring-layout"),
 ("wearos-compose-projects", "Wear OS Compose", "android-native", "Wear OS", "Android Studio new project (Wear OS)", "./gradlew assembleDebug", "./gradlew test", "./gradlew installDebug", "https://developer.android.com/training/wearables/compose"),
 ("android-tv-compose-projects", "Android TV Compose", "android-native", "Android TV", "Android Studio new project (Television)", "./gradlew assembleDebug", "./gradlew test", "./gradlew installDebug", "https://developer.android.com/training/tv/playback/compose"),
 ("flutter-projects", "Flutter", "cross-platform", "Android,iOS,web,macOS,Windows,Linux", "flutter create", "flutter build", "flutter test", "flutter run", "https://docs.flutter.dev/"),
 ("react-native-projects", "React Native Community CLI", "cross-platform", "Android,iOS", "npx @react-native-community/cli init", "npx react-native build-android", "npx jest", "npx react-native start", "https://reactnative.dev/docs/getting-started"),
 ("expo-projects", "Expo", "cross-platform", "Android,iOS,web", "npx create-expo-app@latest", "npx expo export", "npx jest", "npx expo start", "https://docs.expo.dev/"),
 ("ionic-capacitor-projects", "Ionic with Capacitor", "cross-platform", "Android,iOS,web", "npx @ionic/cli start", "npm run build", "npm test", "npx ionic serve", "https://ionicframework.com/docs"),
 ("nativescript-projects", "NativeScript", "cross-platform", "Android,iOS", "npx nativescript create", "npx nativescript build", "npx nativescript test", "npx nativescript run", "https://docs.nativescript.org/"),
 ("compose-multiplatform-projects", "Compose Multiplatform", "cross-platform", "Android,iOS,desktop,web", "Kotlin Multiplatform wizard", "./gradlew build", "./gradlew allTests", "./gradlew run", "https://www.jetbrains.com/compose-multiplatform/"),
 ("dotnet-maui-projects", ".NET MAUI", "cross-platform", "Android,iOS,macOS,Windows", "dotnet new maui", "dotnet build", "dotnet test", "dotnet build -t:Run", "https://learn.microsoft.com/dotnet/maui/"),
 ("electron-projects", "Electron", "desktop", "macOS,Windows,Linux", "npm init electron-app@latest", "npm run make", "npm test", "npm start", "https://www.electronjs.org/docs/latest/"),
 ("tauri-projects", "Tauri", "desktop", "macOS,Windows,Linux", "npm create tauri-app@latest", "npm run tauri build", "cargo test", "npm run tauri dev", "https://tauri.app/start/"),
 ("go-webview-desktop-projects", "Go Webview Desktop", "desktop", "macOS,Windows,Linux", "go mod init, then add the web-view binding", "go build ./...", "go test ./...", "go run .", "https://go.dev/doc/"),
 ("qt6-projects", "Qt 6", "desktop", "macOS,Windows,Linux", "Qt Creator new project or a CMake skeleton", "cmake --build build", "ctest --test-dir build", "run the built program", "https://doc.qt.io/qt-6/"),
 ("avalonia-projects", "Avalonia UI", "desktop", "macOS,Windows,Linux", "dotnet new avalonia.app", "dotnet build", "dotnet test", "dotnet run", "https://docs.avaloniaui.net/"),
 ("winui3-projects", "WinUI 3", "desktop", "Windows", "Visual Studio new project (WinUI 3)", "msbuild", "dotnet test", "run from Visual Studio", "https://learn.microsoft.com/windows/apps/winui/winui3/"),
 ("wpf-projects", "Windows Presentation Foundation", "desktop", "Windows", "dotnet new wpf", "dotnet build", "dotnet test", "dotnet run", "https://learn.microsoft.com/dotnet/desktop/wpf/"),
 ("gtk4-projects", "GTK 4", "desktop", "macOS,Windows,Linux", "a Meson skeleton", "meson compile -C build", "meson test -C build", "run the built program", "https://docs.gtk.org/gtk4/"),
 ("uno-platform-projects", "Uno Platform", "cross-platform", "Android,iOS,macOS,Windows,Linux,web", "dotnet new unoapp", "dotnet build", "dotnet test", "dotnet run", "https://platform.uno/docs/"),
 ("neutralinojs-projects", "Neutralinojs", "desktop", "macOS,Windows,Linux", "npx @neutralinojs/neu create", "npx @neutralinojs/neu build", "npm test", "npx @neutralinojs/neu run", "https://neutralino.js.org/docs/"),
 ("xcodegen-apple-projects", "XcodeGen", "project-creation-technique", "iOS,iPadOS,macOS,watchOS,tvOS,visionOS", "xcodegen generate from project.yml", "xcodebuild build", "xcodebuild test", "Xcode run", "https://github.com/yonaskolb/XcodeGen/blob/master/Docs/ProjectSpec.md"),
 ("gradle-android-projects", "Gradle for Android", "project-creation-technique", "Android,Wear OS,Android TV", "a settings.gradle.kts and app module written by hand", "./gradlew assembleDebug", "./gradlew test", "./gradlew installDebug", "https://developer.android.com/build"),
 ("kotlin-multiplatform-projects", "Kotlin Multiplatform", "project-creation-technique", "Android,iOS,desktop,web", "Kotlin Multiplatform wizard or Gradle by hand", "./gradlew build", "./gradlew allTests", "./gradlew run", "https://kotlinlang.org/docs/multiplatform.html"),
 ("cmake-qt6-projects", "CMake for Qt 6", "project-creation-technique", "macOS,Windows,Linux", "a CMakeLists.txt with qt_standard_project_setup", "cmake --build build", "ctest --test-dir build", "run the built program", "https://doc.qt.io/qt-6/cmake-manual.html"),
]
CAVEATS = {"sveltekit", "react-router-framework", "solidstart", "tanstack-start", "django",
           "ios-swiftui", "ios-uikit", "macos-swiftui", "macos-appkit", "watchos-swiftui", "tvos-swiftui",
           "visionos-swiftui", "android-compose", "wearos-compose", "android-tv-compose", "react-native",
           "compose-multiplatform", "dotnet-maui", "electron", "qt6", "wpf"}
# "ready" skills that still carry a note.
NOTES = {"hono-projects": "Runtime adapters differ between edge platforms; check the adapter of the target runtime.",
         "winui3-projects": "Building needs Windows; on other hosts only the sources can be checked."}


def w(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    assert len(S) == 54
    entries = []
    for i, (sid, fw, fam, plat, create, build, test, run, docs) in enumerate(S, 1):
        tech = fam == "project-creation-technique"
        role = "project-creation-technique" if tech else "framework-project-specialist"
        caps = CAPS6 if tech else CAPS8
        desc = (f"Create, change, build, run, test and verify {fw} projects ({plat}), and recover "
                f"from broken builds.")
        status = "ready_with_caveats" if sid[: -len("-projects")] in CAVEATS else "ready"
        caveats = ""
        if status == "ready_with_caveats":
            caveats = (f"Parts of the {fw} tool chain need a host this sandbox may not have "
                       f"({plat}); commands that cannot run here are reported, not faked.")
        elif sid in NOTES:
            caveats = NOTES[sid]
        compat = f"Needs the {fw} tool chain on the host."
        skill = f"""---
name: {sid}
description: {desc}
license: Apache-2.0 (see LICENSE.txt)
compatibility: {compat}
metadata:
  owner: Tessivane, Inc.
  version: 1.0.0
  framework: {fw}
---

# {fw} projects

Use this skill when a task creates or changes a {fw} project.

## Working rules

1. Find out whether a project exists: look for the files that {fw} keeps at the project root before creating anything.
2. Create a new project with the framework's own starter ({create}); never copy a skeleton from memory when the starter exists.
3. Change the smallest set of files that does the task; keep the project's own layout, naming and style.
4. Build with `{build}` and run the tests with `{test}` after every change that matters; a task is done only when both pass.
5. Run the program with `{run}` when the task asks for a running result, and stop it afterwards.
6. When a build breaks, read the first error, fix its cause and build again; never delete tests to get green.

See references/project-lifecycle.md for the whole life cycle and references/official-sources.md for the documentation behind these rules.
"""
        life = f"""# {fw}: project lifecycle

## Create
Use {create}. Keep the generated files, commit them before changing anything, and record the versions the starter chose.

## Change
Add code where the framework expects it. Keep configuration in the files the framework reads and do not invent new layouts.

## Add files and resources
Put new source files, assets and resources in the folders the starter created; register them where the framework requires it.

## Build
`{build}`. A warning that the project treats as an error is an error.

## Run
`{run}`. Bind development servers to the loopback address only.

## Test
`{test}`. Tests are deterministic: no sleeps, no network, fixed data.

## Verify
Build and test again from a clean state before calling the work done; report the exact commands and their results.

## Recover
Read the first failure, not the last. Restore a broken dependency lock from version control, clear the framework's caches only when the error names them, and build again.
"""
        src = f"""# {fw}: official sources

| Claim | First-party page | Read on |
| --- | --- | --- |
| How a new project is created | {docs} | {DATE} |
| How the project is built and tested | {docs} | {DATE} |
| Where code and resources belong | {docs} | {DATE} |
"""
        lic = f"""{sid}
Copyright 2026 Tessivane, Inc.

Licensed under the Apache License, Version 2.0. You may not use this file except in compliance
with the License. Distributed on an "AS IS" BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND.
"""
        files = {"SKILL.md": skill, "LICENSE.txt": lic,
                 "references/project-lifecycle.md": life, "references/official-sources.md": src}
        digests = {}
        for name, text in files.items():
            w(os.path.join(ROOT, sid, name), text)
            digests[name] = hashlib.sha256(text.encode()).hexdigest()
        entries.append({"ordinal": i, "skill_id": sid, "framework": fw, "family": fam, "role": role,
                        "platforms": plat, "description": desc, "compatibility": compat,
                        "version": "1.0.0", "authoring_status": status, "caveats": caveats,
                        "capabilities": caps, "relative_path": sid, "file_sha256": digests})
    cat = {"schema_version": 1, "suite_id": "tessivane-framework-project-skills",
           "suite_version": "1.0.0", "owner": "Tessivane, Inc.", "license": "Apache-2.0",
           "skill_count": 54, "skills": entries}
    w(os.path.join(ROOT, "catalog.json"), json.dumps(cat, indent=2) + "\n")
    out = io.StringIO()
    cw = csv.writer(out, lineterminator="\n")
    cw.writerow(["ordinal", "skill_id", "framework", "family", "role", "platforms", "authoring_status"])
    for e in entries:
        cw.writerow([e["ordinal"], e["skill_id"], e["framework"], e["family"], e["role"], e["platforms"], e["authoring_status"]])
    w(os.path.join(ROOT, "catalog.csv"), out.getvalue())
    w(os.path.join(ROOT, "README.md"), "# Tessivane framework project skills\n\nFifty-four skills, one folder each, listed in catalog.json and catalog.csv. Each folder holds SKILL.md, LICENSE.txt and two references. Edit the texts through scripts/skills_catalog.py, which also writes the digests.\n")
    w(os.path.join(ROOT, "NOTICE.md"), "# Notice\n\nThe framework project skills are written by Tessivane, Inc. Framework names belong to their owners.\n")
    w(os.path.join(ROOT, "LICENSE.txt"), "Copyright 2026 Tessivane, Inc.\n\nLicensed under the Apache License, Version 2.0.\n")


main()
