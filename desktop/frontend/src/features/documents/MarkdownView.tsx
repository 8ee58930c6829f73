// The documentation views: GitHub-flavoured Markdown without raw HTML, links
// handed to the system's opener, headings with slug ids, a scroll-to-top
// button; the guide's header with the tour button and its jump list; and the
// plain-text notices.

import { ArrowUp, Play } from "lucide-react";
import { useEffect, useRef, useState, type ComponentProps, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openUrl } from "../../ipc/shell";
import { useAppStore } from "../../store/appStore";
import { isExternalLink, jumpEntries, slugify, textOf } from "./markdown";

function heading(Tag: "h1" | "h2" | "h3" | "h4") {
  return function Heading({ children }: { children?: ReactNode }) {
    return <Tag id={slugify(textOf(children))}>{children}</Tag>;
  };
}

/** Scrolls the heading with this id into view within the document's scroll box; nothing when there is none. */
function scrollToSlug(from: Element, slug: string): void {
  const root = from.closest("[data-markdown-scroll-root]") ?? document;
  root.querySelector(`#${CSS.escape(slug)}`)?.scrollIntoView({ behavior: "smooth", block: "start" });
}

function Link({ href, children }: ComponentProps<"a">) {
  const target = href ?? "";
  return (
    <a
      href={target}
      target="_blank"
      rel="noopener"
      onClick={(e) => {
        e.preventDefault();
        if (target.startsWith("#")) scrollToSlug(e.currentTarget, target.slice(1));
        else if (isExternalLink(target)) openUrl(target).catch((err: unknown) => console.error("Could not open the link:", err));
      }}
    >
      {children}
    </a>
  );
}

function Code({ className, children }: ComponentProps<"code">) {
  if (className?.startsWith("language-")) return <code className={`md-code-block ${className}`}>{children}</code>;
  return <code className="md-code-inline">{children}</code>;
}

const components: Components = {
  h1: heading("h1"),
  h2: heading("h2"),
  h3: heading("h3"),
  h4: heading("h4"),
  a: Link,
  code: Code,
  pre: ({ children }) => <>{children}</>,
};

export function MarkdownView({ content, header }: { content: string; header?: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [scrolled, setScrolled] = useState(false);
  useEffect(() => {
    const el = box.current;
    if (el) setScrolled(el.scrollTop > 200);
  }, []);
  return (
    <div className="markdown-box" data-markdown-scroll-root="true" ref={box} onScroll={(e) => setScrolled(e.currentTarget.scrollTop > 200)}>
      {header}
      <div className="markdown-body">
        <Markdown remarkPlugins={[remarkGfm]} components={components} skipHtml>
          {content}
        </Markdown>
      </div>
      {scrolled && (
        <button
          type="button"
          className="scroll-top"
          aria-label="Scroll to top"
          onClick={() => box.current?.scrollTo({ top: 0, behavior: "smooth" })}
        >
          <ArrowUp size={16} />
        </button>
      )}
    </div>
  );
}

export function GuideHeader({ content }: { content: string }) {
  const setTourStepIndex = useAppStore((s) => s.setTourStepIndex);
  const entries = jumpEntries(content);
  return (
    <div className="guide-header">
      <div className="guide-tour-row">
        <button type="button" className="small-button" onClick={() => setTourStepIndex(0)}>
          <Play size={12} /> Start the tour
        </button>
        <span>A quick walkthrough of the main features.</span>
      </div>
      {entries.length > 0 && (
        <nav className="guide-jump">
          <span>Jump to:</span>
          <ul>
            {entries.map((e, i) => (
              <li key={`${e.slug}-${i}`}>
                <a
                  href={`#${e.slug}`}
                  onClick={(ev) => {
                    ev.preventDefault();
                    scrollToSlug(ev.currentTarget, e.slug);
                  }}
                >
                  {e.text}
                </a>
              </li>
            ))}
          </ul>
        </nav>
      )}
    </div>
  );
}

export function NoticesView({ content }: { content: string }) {
  return <pre className="notices-view">{content}</pre>;
}
