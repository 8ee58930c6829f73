// The YAML language service's worker, bundled from the page's own sources.
import "monaco-yaml/yaml.worker.js";
