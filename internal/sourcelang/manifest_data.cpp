// The source-language manifest, the same document the web front end reads.
#include <string_view>

namespace tessivane::sourcelang::detail {

extern const std::string_view kManifestJSON;
const std::string_view kManifestJSON = R"json([
{"sourceLanguage":"typescript","monacoLanguage":"typescript","extensions":["ts","mts","cts"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-typescript","exportName":"typescript","backendDialect":"ts"}},
{"sourceLanguage":"typescript","monacoLanguage":"typescript","extensions":["tsx"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-typescript","exportName":"tsx","backendDialect":"tsx"}},
{"sourceLanguage":"javascript","monacoLanguage":"javascript","extensions":["js","mjs","cjs"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-javascript","backendDialect":"js"}},
{"sourceLanguage":"javascript","monacoLanguage":"javascript","extensions":["jsx"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-javascript","backendDialect":"jsx"}},
{"sourceLanguage":"python","monacoLanguage":"python","extensions":["py","pyw"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-python","backendDialect":"py"}},
{"sourceLanguage":"swift","monacoLanguage":"swift","extensions":["swift"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-swift","backendDialect":"swift"}},
{"sourceLanguage":"kotlin","monacoLanguage":"kotlin","extensions":["kt","kts"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"@tree-sitter-grammars/tree-sitter-kotlin","backendDialect":"kotlin"}},
{"sourceLanguage":"java","monacoLanguage":"java","extensions":["java"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-java","backendDialect":"java"}},
{"sourceLanguage":"rust","monacoLanguage":"rust","extensions":["rs"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-rust","backendDialect":"rust"}},
{"sourceLanguage":"ruby","monacoLanguage":"ruby","extensions":["rb"],"filenames":["gemfile","rakefile"],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-ruby","backendDialect":"ruby"}},
{"sourceLanguage":"go","monacoLanguage":"go","extensions":["go"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-go","backendDialect":"go"}},
{"sourceLanguage":"c","monacoLanguage":"c","extensions":["c"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-c","backendDialect":"c"}},
{"sourceLanguage":"cpp","monacoLanguage":"cpp","extensions":["cc","cpp","cxx","c++","h","hh","hpp","hxx","h++","ipp","ixx","cppm"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-cpp","backendDialect":"cpp"}},
{"sourceLanguage":"csharp","monacoLanguage":"csharp","extensions":["cs","csx"],"filenames":[],"architecture":true,"translationEligible":true,"treeSitter":{"packageName":"tree-sitter-c-sharp","backendDialect":"csharp"}},
{"sourceLanguage":"objective-c","monacoLanguage":"objective-c","extensions":["m"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-objc"}},
{"sourceLanguage":"objective-cpp","monacoLanguage":"objective-c","extensions":["mm"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-objc"}},
{"sourceLanguage":"php","monacoLanguage":"php","extensions":["php","phtml"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-php","exportName":"php","backendDialect":"php"}},
{"sourceLanguage":"bash","monacoLanguage":"shell","extensions":["bash","sh","zsh","ksh"],"filenames":[".bashrc",".zshrc"],"architecture":true,"treeSitter":{"packageName":"tree-sitter-bash","backendDialect":"bash"}},
{"sourceLanguage":"lua","monacoLanguage":"lua","extensions":["lua"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"@tree-sitter-grammars/tree-sitter-lua","backendDialect":"lua"}},
{"sourceLanguage":"dart","monacoLanguage":"dart","extensions":["dart"],"filenames":[],"architecture":true},
{"sourceLanguage":"scala","monacoLanguage":"scala","extensions":["scala","sc"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-scala","backendDialect":"scala"}},
{"sourceLanguage":"elixir","monacoLanguage":"elixir","extensions":["ex","exs"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-elixir","backendDialect":"elixir"}},
{"sourceLanguage":"html","monacoLanguage":"html","extensions":["html","htm"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-html","backendDialect":"html"}},
{"sourceLanguage":"css","monacoLanguage":"css","extensions":["css"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-css","backendDialect":"css"}},
{"sourceLanguage":"scss","monacoLanguage":"scss","extensions":["scss"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-scss"}},
{"sourceLanguage":"json","monacoLanguage":"json","extensions":["json"],"filenames":[],"treeSitter":{"packageName":"tree-sitter-json"}},
{"sourceLanguage":"jsonc","monacoLanguage":"json","extensions":["jsonc"],"filenames":["tsconfig.json","jsconfig.json"],"treeSitter":{"packageName":"tree-sitter-json"}},
{"sourceLanguage":"jsonl","monacoLanguage":"json","extensions":["jsonl","ndjson"],"filenames":[],"treeSitter":{"packageName":"tree-sitter-json"}},
{"sourceLanguage":"yaml","monacoLanguage":"yaml","extensions":["yaml","yml"],"filenames":[],"treeSitter":{"packageName":"@tree-sitter-grammars/tree-sitter-yaml","backendDialect":"yaml"}},
{"sourceLanguage":"toml","monacoLanguage":"toml","extensions":["toml"],"filenames":[],"treeSitter":{"packageName":"@tree-sitter-grammars/tree-sitter-toml","backendDialect":"toml"}},
{"sourceLanguage":"xml","monacoLanguage":"xml","extensions":["xml","xsd","svg","plist"],"filenames":[],"treeSitter":{"packageName":"@tree-sitter-grammars/tree-sitter-xml","exportName":"xml"}},
{"sourceLanguage":"markdown","monacoLanguage":"markdown","extensions":["md","markdown"],"filenames":[],"treeSitter":{"packageName":"@tree-sitter-grammars/tree-sitter-markdown","exportName":"markdown","backendDialect":"markdown"}},
{"sourceLanguage":"mdx","monacoLanguage":"mdx","extensions":["mdx"],"filenames":[],"treeSitter":{"packageName":"@tree-sitter-grammars/tree-sitter-markdown","exportName":"markdown","backendDialect":"mdx"}},
{"sourceLanguage":"graphql","monacoLanguage":"graphql","extensions":["graphql","gql"],"filenames":[],"architecture":true},
{"sourceLanguage":"sql","monacoLanguage":"sql","extensions":["sql"],"filenames":[],"treeSitter":{"packageName":"tree-sitter-sql","backendDialect":"sql"}},
{"sourceLanguage":"vue","monacoLanguage":"html","extensions":["vue"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"tree-sitter-typescript","exportName":"tsx","backendDialect":"vue-sfc"}},
{"sourceLanguage":"svelte","monacoLanguage":"html","extensions":["svelte"],"filenames":[],"architecture":true,"treeSitter":{"packageName":"@tree-sitter-grammars/tree-sitter-svelte","backendDialect":"svelte"}},
{"sourceLanguage":"dockerfile","monacoLanguage":"dockerfile","extensions":[],"filenames":["dockerfile"],"treeSitter":{"packageName":"tree-sitter-dockerfile","backendDialect":"dockerfile"}},
{"sourceLanguage":"makefile","monacoLanguage":"makefile","extensions":[],"filenames":["makefile"]}
])json";

}  // namespace tessivane::sourcelang::detail
