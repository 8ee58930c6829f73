// Small text rules of the documentation views: heading slugs, the guide's
// jump list, and which links leave the page for the system's opener.

import type { ReactNode } from "react";
import { Children, isValidElement } from "react";

export function slugify(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

/** All text inside a rendered element, nested elements included. */
export function textOf(node: ReactNode): string {
  if (node === null || node === undefined || typeof node === "boolean") return "";
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  if (isValidElement<{ children?: ReactNode }>(node)) return Children.toArray(node.props.children).map(textOf).join("");
  return "";
}

export interface JumpEntry {
  text: string;
  slug: string;
}

export function jumpEntries(markdown: string): JumpEntry[] {
  return markdown
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line.startsWith("## "))
    .map((line) => {
      const text = line.slice(3);
      return { text, slug: slugify(text) };
    });
}

/** Links the system opener may take: web pages, mail and phone numbers. */
export function isExternalLink(href: string): boolean {
  return /^(https?:\/\/|mailto:|tel:)/i.test(href);
}
